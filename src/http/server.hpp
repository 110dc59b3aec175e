// The HTTPS server: accepts TCP connections, runs the TLS handshake with a
// configuration chosen per connection, and serves HTTP/2 when the client
// negotiated "h2" and HTTP/1.1 otherwise, all through one Handler.
//
// Without TLS the server speaks HTTP/1.1, and HTTP/2 to a client that opens
// with the HTTP/2 preface (prior knowledge); tests and benchmarks use that.
//
// Time limits (ServerOptions; the defaults are the exit's):
//   - TLS handshake and the first request header: readHeaderTimeout;
//   - each request: its body must be read within readTimeout and its
//     response written within writeTimeout of the start, unless the handler
//     moves or clears its deadlines (ResponseWriter::setReadDeadline);
//   - HTTP/1.1 keep-alive and an HTTP/2 connection without open streams
//     are closed after idleTimeout;
//   - HTTP/2: a PING after pingAfter without received bytes, the connection
//     closed when it is not answered within pingTimeout, and a connection on
//     which nothing could be written for writeStallTimeout closed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "core/parked.hpp"
#include "http/http.hpp"
#include "tls/tls.hpp"

namespace marlevo::http {

struct ServerOptions {
  using Duration = std::chrono::steady_clock::duration;
  Duration readTimeout = std::chrono::seconds(30);
  Duration readHeaderTimeout = std::chrono::seconds(10);
  Duration writeTimeout = std::chrono::seconds(30);
  Duration idleTimeout = std::chrono::seconds(90);
  // Request line (or pseudo-header fields) and header fields.
  std::size_t maxHeaderBytes = 16384;
  std::uint32_t maxConcurrentStreams = 8;
  Duration pingAfter = std::chrono::seconds(60);
  Duration pingTimeout = std::chrono::seconds(15);
  Duration writeStallTimeout = std::chrono::seconds(30);
  // Receives the server's error lines ("http: TLS handshake error from
  // 192.0.2.1:5000: ..."); none: they are discarded.
  std::function<void(std::string_view)> errorLog;
  // Connection loops, used in turn; empty: the listener's executor.
  std::vector<asio::any_io_executor> executors;
};

// One accepted connection: TCP, or a Unix-domain stream socket, which is
// served as plain HTTP/1.1. `release` runs exactly once, when the
// connection is closed; `slot`, when the listener keeps one, is how it may
// end the connection later (see ConnectionSlot).
struct Accepted {
  std::variant<asio::ip::tcp::socket, asio::local::stream_protocol::socket> socket;
  std::function<void()> release;
  std::shared_ptr<ConnectionSlot> slot;

  // Closes the socket, whichever kind it is.
  void close();
};

class Listener {
 public:
  virtual ~Listener() = default;
  // The next connection, its socket made on `executor`. Fails once closed.
  virtual asio::awaitable<Result<Accepted>> accept(asio::any_io_executor executor) = 0;
  // Ends a pending and every later accept. Any thread.
  virtual void close() = 0;
};

// A listener over a bound, listening TCP acceptor.
class TcpListener final : public Listener {
 public:
  explicit TcpListener(asio::ip::tcp::acceptor acceptor);
  // Binds and listens on `endpoint` with address reuse.
  static Result<std::unique_ptr<TcpListener>> listen(asio::any_io_executor executor,
                                                     const asio::ip::tcp::endpoint& endpoint);
  asio::awaitable<Result<Accepted>> accept(asio::any_io_executor executor) override;
  void close() override;
  asio::ip::tcp::endpoint localEndpoint() const;

 private:
  // Shared with a close posted from another thread, which may run after
  // the listener is gone.
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::atomic<bool> closed_{false};
};

// A listener over a bound, listening Unix-domain stream acceptor. Closing
// it leaves the socket file where it is: its owner decides when to remove
// it.
class UnixListener final : public Listener {
 public:
  explicit UnixListener(asio::local::stream_protocol::acceptor acceptor);
  asio::awaitable<Result<Accepted>> accept(asio::any_io_executor executor) override;
  void close() override;

 private:
  std::shared_ptr<asio::local::stream_protocol::acceptor> acceptor_;
  std::atomic<bool> closed_{false};
};

class Server : public std::enable_shared_from_this<Server> {
  struct Private {};

 public:
  // `tls` must offer ALPN "h2" then "http/1.1"; nullopt serves plain HTTP.
  static std::shared_ptr<Server> make(HandlerPtr handler, std::optional<tls::ServerContext> tls,
                                      ServerOptions options = {});
  Server(Private, HandlerPtr handler, std::optional<tls::ServerContext> tls, ServerOptions options);

  // Accepts and serves until `ctx` ends or close(); then closes every
  // connection at once and returns when all have ended (handlers must return
  // once their request context ends). The result is the accept error,
  // ctx's error, or errs::serverClosed().
  asio::awaitable<Status> serve(Context ctx, Listener& listener);
  // Closes the listener and every connection without grace. Any thread.
  void close();
  std::size_t activeConnections() const;

  const ServerOptions& options() const { return options_; }

  struct Conn;

 private:
  asio::awaitable<void> serveConnection(Context ctx, Accepted accepted);
  std::shared_ptr<Conn> track(asio::any_io_executor ex);
  void untrack(const std::shared_ptr<Conn>& c);
  void logError(std::string_view line) const;

  const HandlerPtr handler_;
  const std::optional<tls::ServerContext> tls_;
  const ServerOptions options_;

  mutable std::mutex mu_;
  bool closed_ = false;
  Listener* listener_ = nullptr;
  std::uint64_t nextID_ = 1;
  std::unordered_map<std::uint64_t, std::shared_ptr<Conn>> conns_;
  Parked drained_;
};

}  // namespace marlevo::http
