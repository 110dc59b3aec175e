// HTTP/3 server and client on nghttp3 over the project's QUIC endpoint,
// behind the same Handler interface as HTTP/1.1 and HTTP/2.
//
// Beyond what nghttp3 0.8 does (streams, QPACK, extended CONNECT with
// ":protocol"), both ends send SETTINGS_H3_DATAGRAM=1 and learn the peer's
// SETTINGS (h3_settings.cpp), and carry HTTP datagrams (RFC 9297): a QUIC
// DATAGRAM whose payload starts with the request stream's quarter stream
// ID. A request stream's body is a plain byte stream in both directions,
// which is what the capsule protocol runs on.
//
// A handler reaches the HTTP/3 side of its request by
//   if (auto* h3w = dynamic_cast<h3::ResponseWriter*>(&w)) { ... }
// and a client by its ClientExchange.
//
// Threads: a connection and its streams live on one event loop. The
// awaitable calls (body reads and writes, receiveDatagram, response,
// waitPeerSettings) and sendDatagram may be used from other threads too: they
// hop onto the connection's loop (a datagram sent from another thread is
// copied once more for the hop). The plain accessors (peerSettings,
// maxDatagramSize) belong to the loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/h3_frame.hpp"
#include "http/http.hpp"
#include "quic/endpoint.hpp"

namespace marlevo::http::h3 {

namespace detail {
class Session;
struct StreamState;
}  // namespace detail

namespace errs {
// "timeout waiting for HTTP/3 SETTINGS"
const Error& settingsTimeout();
// "HTTP datagrams not negotiated": we or the peer did not enable them.
const Error& datagramsDisabled();
}  // namespace errs

// The HTTP datagram side of one request stream.
class DatagramChannel {
 public:
  virtual ~DatagramChannel() = default;
  // Sends one HTTP datagram of the concatenated parts (copied once).
  // Errors: errs::datagramsDisabled(), quic::errs::datagramTooLarge(), the
  // stream's end.
  virtual Status sendDatagram(std::span<const std::span<const std::uint8_t>> parts) = 0;
  Status sendDatagram(std::span<const std::uint8_t> payload) {
    std::span<const std::uint8_t> p[] = {payload};
    return sendDatagram(p);
  }
  // The next datagram of this stream, swapped into `out`.
  virtual asio::awaitable<Status> receiveDatagram(Context ctx, Bytes& out) = 0;
  // Largest payload sendDatagram takes now.
  virtual std::size_t maxDatagramSize() const = 0;
  // Cancels reading and writing of the request stream with an HTTP/3 error
  // code (RESET_STREAM and STOP_SENDING). Any thread.
  virtual void reset(std::uint64_t code = kH3RequestCancelled) = 0;
};

// The connection-level view both ends share.
class ConnectionView {
 public:
  virtual ~ConnectionView() = default;
  // The peer's SETTINGS once its control stream delivered them.
  virtual std::optional<Settings> peerSettings() const = 0;
  // Waits for them (or the connection's end, or ctx's).
  virtual asio::awaitable<Result<Settings>> waitPeerSettings(Context ctx) = 0;
  virtual const std::shared_ptr<quic::Connection>& quicConnection() const = 0;
};

// What an HTTP/3 request's response writer offers beyond the interface.
class ResponseWriter : public http::ResponseWriter, public DatagramChannel, public ConnectionView {
 public:
  virtual std::int64_t streamId() const = 0;
  // Extended CONNECT's ":protocol" (RFC 9220); empty otherwise.
  virtual const std::string& protocol() const = 0;
};

struct ServerOptions {
  quic::TransportConfig transport = {};
  // Live QUIC connections; 0: no limit. Refusals are reported as
  // "connection_limit".
  std::size_t maxConnections = 0;
  std::function<void(std::string_view)> onRefused = {};
  // Request header section (RFC 9114 4.2.2 size); larger gets 431.
  std::size_t maxHeaderBytes = 16384;
  // The context of a new connection's requests, derived from `base`, which
  // ends with the connection (the exit's watchdog and admission hook).
  std::function<Context(Context base, const std::shared_ptr<quic::Connection>&)> connectionContext = {};
  // Runs for every QUIC connection before its handshake.
  std::function<void(const std::shared_ptr<quic::Connection>&)> onConnection = {};
  // Retry token clock (tests).
  const Clock* clock = nullptr;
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
  asio::awaitable<void> serveConnection(std::shared_ptr<quic::Connection> conn);

  HandlerPtr handler_;
  tls::ServerContext tls_;
  ServerOptions options_;
  std::shared_ptr<quic::Server> quic_;
  Context ctx_ = Context::background().child();
};

// A request from the client.
struct ClientRequest {
  std::string method = "GET";
  std::string scheme = "https";
  std::string authority;
  std::string path = "/";
  // Extended CONNECT (RFC 9220): sent as ":protocol".
  std::string protocol;
  Headers headers;
  // The request has a body (always true for CONNECT), written through the
  // exchange; otherwise the request ends with its head.
  bool hasBody = false;
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::shared_ptr<Body> body;
};

class ClientExchange : public Writer, public DatagramChannel {
 public:
  ~ClientExchange() override;
  std::int64_t streamId() const;
  // The final response head (interim 1xx are skipped).
  asio::awaitable<Result<ClientResponse>> response();
  asio::awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> data) override;
  // Ends the request body (FIN); with an error, resets the stream instead.
  void closeRequest(Error err = {});

  Status sendDatagram(std::span<const std::span<const std::uint8_t>> parts) override;
  using DatagramChannel::sendDatagram;
  asio::awaitable<Status> receiveDatagram(Context ctx, Bytes& out) override;
  std::size_t maxDatagramSize() const override;
  void reset(std::uint64_t code = kH3RequestCancelled) override;

 private:
  friend class ClientConnection;
  ClientExchange(std::shared_ptr<quic::Connection> conn, std::shared_ptr<detail::StreamState> st, Context ctx);
  std::shared_ptr<quic::Connection> conn_;
  std::shared_ptr<detail::StreamState> st_;
  Context ctx_;
  std::shared_ptr<Body> body_;
  Registration onDone_;
};

struct ClientOptions {
  quic::DialOptions quic = {};
  std::size_t maxResponseHeaderBytes = 16384;
};

class ClientConnection : public ConnectionView, public std::enable_shared_from_this<ClientConnection> {
  struct Private {};

 public:
  // Dials QUIC with ALPN "h3" (the client context's list must offer it) and
  // starts HTTP/3; it does not wait for the server's SETTINGS.
  static asio::awaitable<Result<std::shared_ptr<ClientConnection>>> connect(Context ctx, AddrPort remote,
                                                                           tls::ClientContext tls,
                                                                           ClientOptions options);
  ClientConnection(Private, std::shared_ptr<quic::Connection> conn);
  ~ClientConnection() override;

  // Sends the request head; the exchange ends with ctx.
  asio::awaitable<Result<std::shared_ptr<ClientExchange>>> start(Context ctx, ClientRequest request);

  std::optional<Settings> peerSettings() const override;
  asio::awaitable<Result<Settings>> waitPeerSettings(Context ctx) override;
  const std::shared_ptr<quic::Connection>& quicConnection() const override { return conn_; }
  tls::ConnectionState tlsState() const { return conn_->tlsState(); }
  void close(std::uint64_t code = kH3NoError);
  bool closed() const { return conn_->closed(); }

 private:
  std::shared_ptr<quic::Connection> conn_;
};

}  // namespace marlevo::http::h3
