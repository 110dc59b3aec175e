// What the server hands a protocol loop for one connection, and the loops
// themselves: HTTP/1.1 (Beast) and HTTP/2 (nghttp2), each instantiated for
// plain TCP and for TLS.
#pragma once

#include <functional>
#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/http.hpp"
#include "http/server.hpp"
#include "tls/stream.hpp"

namespace marlevo::http::detail {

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

template <class S>
asio::awaitable<void> serveHTTP2(S& stream, ConnScope& scope, std::span<const std::uint8_t> prefix);
template <class S>
asio::awaitable<void> serveHTTP1(S& stream, ConnScope& scope, std::span<const std::uint8_t> prefix);

extern template asio::awaitable<void> serveHTTP2(asio::ip::tcp::socket&, ConnScope&, std::span<const std::uint8_t>);
extern template asio::awaitable<void> serveHTTP2(tls::TlsStream&, ConnScope&, std::span<const std::uint8_t>);
extern template asio::awaitable<void> serveHTTP1(asio::ip::tcp::socket&, ConnScope&, std::span<const std::uint8_t>);
extern template asio::awaitable<void> serveHTTP1(tls::TlsStream&, ConnScope&, std::span<const std::uint8_t>);

// Counts a connection's running handlers so the connection can wait for
// them before it goes away. Connection loop only.
class HandlerGroup {
 public:
  explicit HandlerGroup(asio::any_io_executor ex);
  void add() { ++count_; }
  void done();
  asio::awaitable<void> wait();

 private:
  int count_ = 0;
  asio::steady_timer event_;
};

}  // namespace marlevo::http::detail
