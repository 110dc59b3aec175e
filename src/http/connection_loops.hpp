// The connection loop of each HTTP version over TCP (HTTP/1.1 also over a
// Unix-domain socket), and what the HTTPS
// server (http/server.hpp) hands it for one connection: HTTP/1.1 on Beast
// (h1/server.cpp) and HTTP/2 on nghttp2 (h2/server.cpp), each instantiated
// for plain TCP and for TLS. Internal to src/http.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "http/http.hpp"
#include "http/server.hpp"
#include "tls/record_stream.hpp"

namespace marlevo::http {

namespace detail {

struct ConnScope {
  HandlerPtr handler;
  const ServerOptions* options = nullptr;
  std::shared_ptr<const ConnectionInfo> info;
  // The connection's context; requests derive theirs from it.
  Context ctx = Context::background();
  // Installs the operation that closes this connection at once (connection
  // loop); null removes it.
  std::function<void(std::function<void()>)> setCloser;
};

}  // namespace detail

// Each serves the connection until it ends; `prefix` holds bytes already
// read from it (for HTTP/2 with prior knowledge, the client's preface).
namespace h1 {
template <class S>
asio::awaitable<void> serveConnection(S& stream, detail::ConnScope& scope, std::span<const std::uint8_t> prefix);
}  // namespace h1
namespace h2 {
template <class S>
asio::awaitable<void> serveConnection(S& stream, detail::ConnScope& scope, std::span<const std::uint8_t> prefix);
}  // namespace h2

extern template asio::awaitable<void> h1::serveConnection(asio::ip::tcp::socket&, detail::ConnScope&,
                                                          std::span<const std::uint8_t>);
extern template asio::awaitable<void> h1::serveConnection(tls::RecordStream&, detail::ConnScope&,
                                                          std::span<const std::uint8_t>);
extern template asio::awaitable<void> h1::serveConnection(asio::local::stream_protocol::socket&, detail::ConnScope&,
                                                          std::span<const std::uint8_t>);
extern template asio::awaitable<void> h2::serveConnection(asio::ip::tcp::socket&, detail::ConnScope&,
                                                          std::span<const std::uint8_t>);
extern template asio::awaitable<void> h2::serveConnection(tls::RecordStream&, detail::ConnScope&,
                                                          std::span<const std::uint8_t>);

}  // namespace marlevo::http
