// The HTTP/3 client: one QUIC connection per ClientConnection, requests
// as ClientExchanges with their HTTP datagram side.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "http/h3/channel.hpp"
#include "http/http.hpp"
#include "quic/endpoint.hpp"

namespace marlevo::http::h3 {

namespace detail {
struct StreamState;
}  // namespace detail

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
  asio::awaitable<Status> receiveDatagrams(Context ctx, std::size_t max, DatagramSink& sink) override;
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
