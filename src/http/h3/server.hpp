// The HTTP/3 server: one Session per QUIC connection, each request handed
// to the Handler as its own coroutine on the connection's loop. A handler
// reaches the HTTP/3 side of its request by
//   if (auto* h3w = dynamic_cast<h3::ResponseWriter*>(&w)) { ... }
//
// Serving policy, per QUIC connection (ServerOptions):
//   1. Every new client's address is validated with a Retry before any
//      state is kept for it (quic::Server).
//   2. Live connections above maxConnections are refused: reported as
//      "connection_limit".
//   3. A connection whose handshake timed out or ended in a TLS alert is
//      reported ("handshake_timeout", "tls_handshake").
//   4. With a watchdog, each connection's requests find its connAdmission
//      in their context; a connection that has not started its session by a
//      tick is closed (H3_NO_ERROR), and one being closed cannot start one.
//
// ServeObserved runs the server as the exit does: those four steps, a
// 30-second watchdog, request headers up to 16,384 bytes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/reject.hpp"
#include "http/h3/channel.hpp"
#include "http/http.hpp"
#include "quic/endpoint.hpp"

namespace marlevo::http::h3 {

// What an HTTP/3 request's response writer offers beyond the interface.
class ResponseWriter : public http::ResponseWriter, public DatagramChannel, public ConnectionView {
 public:
  virtual std::int64_t streamId() const = 0;
  // Extended CONNECT's ":protocol" (RFC 9220); empty otherwise.
  virtual const std::string& protocol() const = 0;
};

// Per QUIC connection of a server with a watchdog: `active` is 0 while the
// connection is idle, 1 once a session runs on it, -1 while it is being
// closed. It changes only by compare-and-swap (0 to 1 when a handler admits
// a session, 0 to -1 at the watchdog), so a watchdog close and an admission
// never both win. The connection's requests find it in their context under
// connectionKey.
struct connAdmission {
  std::weak_ptr<quic::Connection> conn;
  std::atomic<std::int32_t> active{0};
};
using connectionKey = std::shared_ptr<connAdmission>;

struct ServerOptions {
  quic::TransportConfig transport = {};
  // Live QUIC connections; 0: no limit.
  std::size_t maxConnections = 0;
  // "connection_limit", "handshake_timeout", "tls_handshake"; may be null.
  RejectFunc reject = {};
  // Request header section (RFC 9114 4.2.2 size); larger gets 431.
  std::size_t maxHeaderBytes = 16384;
  // The watchdog's tick; zero: no watchdog and no connAdmission.
  std::chrono::steady_clock::duration watchdog{0};
  // Retry token clock (tests).
  const Clock* clock = nullptr;
  // The loops connections are spread over; empty: the socket's.
  std::vector<asio::any_io_executor> loops = {};
};

class Server : public std::enable_shared_from_this<Server> {
  struct Private {};

 public:
  // `tls` must offer ALPN "h3".
  static std::shared_ptr<Server> make(HandlerPtr handler, tls::ServerContext tls, ServerOptions options = {});
  Server(Private, HandlerPtr handler, tls::ServerContext tls, ServerOptions options);
  ~Server();

  // Serves on `socket` until ctx ends or close(); the socket is closed when
  // it returns. Result: no error when ctx ended, else the failure.
  asio::awaitable<Status> serve(Context ctx, std::shared_ptr<quic::UdpSocket> socket);
  // Binds `address` and serves, as above.
  asio::awaitable<Status> listenAndServe(Context ctx, AddrPort address);
  // The bound address once serving (for tests on port 0).
  std::optional<AddrPort> address() const;
  // Closes every connection (H3_NO_ERROR) and stops serving. Loop thread.
  void close();
  std::size_t connections() const;

 private:
  HandlerPtr handler_;
  tls::ServerContext tls_;
  ServerOptions options_;
  std::shared_ptr<quic::Server> quic_;
  Context ctx_ = Context::background().child();
};

// What the exit's service leaves to its caller.
struct ServeOptions {
  quic::TransportConfig transport = {};
  std::chrono::steady_clock::duration watchdog = std::chrono::seconds(30);
  // Retry token clock (tests); the system clock when null.
  const Clock* clock = nullptr;
  // The loops connections are spread over; empty: the socket's.
  std::vector<asio::any_io_executor> loops = {};
};

// Serves HTTP/3 on `socket` as the exit does until ctx ends; the socket is
// closed when it returns. Errors: "UDP socket required", "invalid HTTP/3
// server configuration" (no TLS, no handler, limit below 1), a listen
// failure, or the serving error when ctx has not ended. `reject` may be null.
asio::awaitable<Status> ServeObserved(Context ctx, std::shared_ptr<quic::UdpSocket> socket,
                                      std::optional<tls::ServerContext> tls, HandlerPtr handler, int limit,
                                      RejectFunc reject, ServeOptions options = {});

}  // namespace marlevo::http::h3
