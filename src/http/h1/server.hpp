// HTTP/1.1 on the server (Boost.Beast): one request at a time per
// connection, read and answered by one coroutine. Internal to src/http: the
// HTTPS server (http/server.hpp) runs it for connections without "h2".
#pragma once

#include <cstdint>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/conn_scope.hpp"
#include "tls/stream.hpp"

namespace marlevo::http::h1 {

// Serves the connection until it ends; `prefix` holds bytes already read.
template <class S>
asio::awaitable<void> serveConnection(S& stream, detail::ConnScope& scope, std::span<const std::uint8_t> prefix);

extern template asio::awaitable<void> serveConnection(asio::ip::tcp::socket&, detail::ConnScope&,
                                                      std::span<const std::uint8_t>);
extern template asio::awaitable<void> serveConnection(tls::TlsStream&, detail::ConnScope&,
                                                      std::span<const std::uint8_t>);

}  // namespace marlevo::http::h1
