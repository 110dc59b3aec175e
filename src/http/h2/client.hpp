// The HTTP/2 client: one connection per ClientConnection (no pool, no
// sharing), TLS through the tls module, no response compression.
//
//   auto conn = co_await ClientConnection::connect(ctx, "exit.example", "443", options);
//   auto ex = co_await (*conn)->start(ctx, request);   // request head sent
//   co_await (*ex)->write(bytes);                       // request body
//   auto resp = co_await (*ex)->response();             // status and headers
//   co_await resp->body->read(buf);                     // response body
//
// Time limits (ClientOptions; the defaults are the tunnel's): connect,
// TLS handshake, a PING after pingAfter without received bytes answered
// within pingTimeout, a write stall, and the connection closed once it has
// been without streams for idleTimeout.
//
// Its names are http::ClientConnection and so on, without "h2": the HTTP/2
// client is the client of the HTTPS carrier.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/http.hpp"
#include "tls/tls.hpp"

namespace marlevo::http {

namespace h2 {
class Session;
class Stream;
}  // namespace h2

// Opens a TCP connection to host:port under ctx.
using DialFunc =
    std::function<asio::awaitable<Result<asio::ip::tcp::socket>>(Context ctx, std::string host, std::string port)>;

// TCP dial: every resolved address in turn within `connectTimeout`, then
// TCP keep-alive probes every `keepAlive`. Errors read "dial tcp HOST:PORT:
// ...".
asio::awaitable<Result<asio::ip::tcp::socket>> dialTCP(Context ctx, std::string host, std::string port,
                                                       std::chrono::steady_clock::duration connectTimeout,
                                                       std::chrono::steady_clock::duration keepAlive);

struct ClientOptions {
  using Duration = std::chrono::steady_clock::duration;
  // nullopt: HTTP/2 over plain TCP with prior knowledge.
  std::optional<tls::ClientContext> tls;
  // Sent as SNI and verified; the dialled host when empty.
  std::string serverName;
  Bytes echConfigList;
  // Judges the completed handshake; its error fails connect().
  std::function<Status(const tls::ConnectionState&)> verifyConnection;
  // null: dialTCP with connectTimeout and keepAlive.
  DialFunc dial;
  Duration connectTimeout = std::chrono::seconds(15);
  Duration keepAlive = std::chrono::seconds(30);
  Duration handshakeTimeout = std::chrono::seconds(10);
  std::size_t maxResponseHeaderBytes = 16384;
  Duration pingAfter = std::chrono::seconds(35);
  Duration pingTimeout = std::chrono::seconds(15);
  Duration writeStallTimeout = std::chrono::seconds(30);
  Duration idleTimeout = std::chrono::seconds(5);
};

struct ClientRequest {
  std::string method = "GET";
  std::string scheme = "https";
  std::string authority;
  std::string path = "/";
  Headers headers;
  // The request has a body, written through ClientExchange::write.
  bool hasBody = false;
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  Version version = Version::http2;
  std::shared_ptr<Body> body;
};

// One request on a connection: the request body's writer and the response.
class ClientExchange : public Writer {
 public:
  ClientExchange(std::shared_ptr<h2::Stream> stream, Context ctx);
  ~ClientExchange() override;

  // Waits for the final response head; fails with the stream's or the
  // context's error.
  asio::awaitable<Result<ClientResponse>> response();
  // Request body: returns once the transport has taken the bytes.
  asio::awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> data) override;
  // Ends the request body; with an error, resets the stream instead and
  // every later read and write fails with it. Any thread.
  void closeRequest(Error err = {});

 private:
  std::shared_ptr<h2::Stream> stream_;
  Context ctx_;
  Registration onDone_;
};

class ClientConnection : public std::enable_shared_from_this<ClientConnection> {
  struct Private {};

 public:
  static asio::awaitable<Result<std::shared_ptr<ClientConnection>>> connect(Context ctx, std::string host,
                                                                           std::string port, ClientOptions options);
  ClientConnection(Private, asio::any_io_executor ex);
  ~ClientConnection();

  // Sends the request head. The exchange ends with ctx (the stream is then
  // reset with ctx's error).
  asio::awaitable<Result<std::shared_ptr<ClientExchange>>> start(Context ctx, ClientRequest request);
  // The handshake's result; absent without TLS.
  const std::optional<tls::ConnectionState>& tlsState() const { return info_->tls; }
  // Addresses, TLS state and the TLS exporter of this connection.
  const std::shared_ptr<const ConnectionInfo>& info() const { return info_; }
  // Closes the connection at once; every exchange fails. Any thread.
  void close();
  // True once the connection has ended.
  bool closed() const;

  struct Link;

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<ConnectionInfo> infoMut_;
  std::shared_ptr<const ConnectionInfo> info_;
  std::shared_ptr<Link> link_;
};

}  // namespace marlevo::http
