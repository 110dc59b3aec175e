// HTTP/2 requests on the server: each complete request head becomes a
// Request and a ResponseWriter over its stream, and the handler runs as its
// own coroutine on the connection's loop. Internal to src/http: the HTTPS
// server (http/server.hpp) runs it for "h2" and for prior knowledge.
#pragma once

#include <cstdint>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/conn_scope.hpp"
#include "tls/stream.hpp"

namespace marlevo::http::h2 {

// Serves the connection until it ends; `prefix` holds bytes already read
// (the client's preface, for prior knowledge).
template <class S>
asio::awaitable<void> serveConnection(S& stream, detail::ConnScope& scope, std::span<const std::uint8_t> prefix);

extern template asio::awaitable<void> serveConnection(asio::ip::tcp::socket&, detail::ConnScope&,
                                                      std::span<const std::uint8_t>);
extern template asio::awaitable<void> serveConnection(tls::TlsStream&, detail::ConnScope&,
                                                      std::span<const std::uint8_t>);

}  // namespace marlevo::http::h2
