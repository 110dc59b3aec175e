#include "tunnel/client.hpp"

#include "carrier/protocol.hpp"
#include "carrier/token.hpp"
#include "tls/errors.hpp"
#include "tunnel/errors.hpp"
#include "tunnel/stream.hpp"

namespace marlevo::tunnel {

namespace {
constexpr std::string_view kOctetStream = "application/octet-stream";
}  // namespace

asio::awaitable<Result<carrier::EndpointPtr>> DialWithLease(Context ctx, std::string origin, std::string token,
                                                 std::optional<tls::Roots> roots, http::DialFunc dial,
                                                 Bytes echConfigList, ConnectionObserver onConnection,
                                                 carrier::AddressLease* lease) {
  // (g++ 12: see core/coro.hpp)
  detail::DialLimits limits;
  auto r = co_await detail::dialWithLease(std::move(ctx), std::move(origin), std::move(token), std::move(roots),
                                          std::move(dial), std::move(echConfigList), std::move(onConnection), lease,
                                          std::move(limits));
  co_return r;
}

namespace {

// What a dial made, released on failure and owned by the stream after.
struct Exchange {
  Context request = Context::background();
  std::shared_ptr<http::ClientConnection> conn;
  std::shared_ptr<http::ClientExchange> exchange;
  std::shared_ptr<http::Body> body;

  void release() {
    request.cancel();
    if (exchange) exchange->closeRequest(marlevo::errs::closed());
    if (body) body->close();
    if (conn) conn->close();
  }
};

// The client stream: it also closes when the caller's context ends.
class clientStream final : public carrier::Endpoint, public carrier::BatchReader, public carrier::BatchWriter {
 public:
  explicit clientStream(std::shared_ptr<packetStream> inner) : inner_(std::move(inner)) {}
  ~clientStream() override {
    onDone_.reset();
    inner_->Close();
  }
  void closeWith(const Context& ctx) {
    onDone_ = ctx.onDone([weak = std::weak_ptr<packetStream>(inner_)] {
      if (auto s = weak.lock()) s->Close();
    });
  }
  asio::awaitable<Result<carrier::Packet>> ReadPacket() override { return inner_->ReadPacket(); }
  asio::awaitable<Status> WritePacket(std::span<const std::uint8_t> packet) override {
    return inner_->WritePacket(packet);
  }
  asio::awaitable<Status> ReadPackets(std::vector<carrier::Packet>& out, std::size_t max) override {
    return inner_->ReadPackets(out, max);
  }
  asio::awaitable<Result<carrier::BatchSent>> WritePackets(std::span<carrier::Packet> packets) override {
    return inner_->WritePackets(packets);
  }
  Status Close() override { return inner_->Close(); }

 private:
  std::shared_ptr<packetStream> inner_;
  Registration onDone_;
};

}  // namespace

namespace detail {

asio::awaitable<Result<carrier::EndpointPtr>> dialWithLease(Context ctx, std::string origin, std::string token,
                                                 std::optional<tls::Roots> roots, http::DialFunc dial,
                                                 Bytes echConfigList, ConnectionObserver onConnection,
                                                 carrier::AddressLease* lease, DialLimits limits) {
  if (!carrier::ValidToken(token)) co_return fail(carrier::errs::invalidToken());
  auto o = carrier::parseOrigin(origin);
  if (!o) co_return fail(o.error());

  // TLS 1.3 only (the tls module offers nothing else) and "h2" or nothing.
  auto tlsCtx = tls::ClientContext::make({std::move(roots), {"h2"}, false});
  if (!tlsCtx) co_return fail(tlsCtx.error());
  http::ClientOptions topt = std::move(limits.transport);
  topt.tls = *tlsCtx;
  topt.echConfigList = std::move(echConfigList);
  topt.verifyConnection = [](const tls::ConnectionState& st) -> Status {
    if (st.alpn != "h2") return fail(errs::http2Required());
    return {};
  };
  if (dial) topt.dial = std::move(dial);

  auto x = std::make_shared<Exchange>();
  x->request = ctx.child();
  // The response head must come within the limit, whatever the transport
  // does meanwhile.
  Context timer = Context::background().withTimeout(limits.responseHeader);
  Registration expire = timer.onDone([req = x->request] { req.cancel(marlevo::errs::deadlineExceeded()); });

  bool answered = false;
  auto fails = [&](Error err) -> Result<carrier::EndpointPtr> {
    expire.reset();
    if (!answered && timer.done()) err = marlevo::errs::deadlineExceeded();
    timer.cancel();
    x->release();
    return fail(std::move(err));
  };

  auto conn = co_await http::ClientConnection::connect(x->request, o->host, o->port, std::move(topt));
  if (!conn) {
    // A server that speaks no protocol we offer ends the handshake itself.
    if (is(conn.error(), tls::errs::noApplicationProtocol())) co_return fails(errs::http2Required());
    co_return fails(conn.error());
  }
  x->conn = *conn;

  http::ClientRequest req;
  req.method = "POST";
  req.scheme = "https";
  req.authority = o->authority;
  req.path = std::string(carrier::kStreamPath);
  req.headers.add("Authorization", "Bearer " + token);
  req.headers.add("Content-Type", kOctetStream);
  req.headers.add("Accept", kOctetStream);
  if (lease) req.headers.add(carrier::kVersionHeader, carrier::kLeaseVersion);
  req.hasBody = true;
  auto ex = co_await x->conn->start(x->request, std::move(req));
  if (!ex) co_return fails(ex.error());
  x->exchange = *ex;

  auto resp = co_await x->exchange->response();
  expire.reset();
  if (timer.done()) co_return fails(marlevo::errs::deadlineExceeded());
  answered = true;
  timer.cancel();
  if (!resp) co_return fails(resp.error());
  x->body = resp->body;
  if (resp->status != 200 || resp->version != http::Version::http2 ||
      resp->headers.value("Content-Type") != kOctetStream || resp->headers.has("Content-Encoding")) {
    co_return fails(carrier::ResponseError(resp->status));
  }
  if (lease) {
    auto l = carrier::ReadAddressLease(resp->headers);
    if (!l) co_return fails(l.error());
    *lease = *l;
  }
  if (onConnection) onConnection(*x->conn->info());

  StreamParts parts;
  parts.reader = x->body.get();
  parts.writer = x->exchange.get();
  parts.shutdown = [x] { x->release(); };
  parts.keep = x;
  auto inner = std::make_shared<packetStream>(std::move(parts));
  auto s = std::make_shared<clientStream>(inner);
  s->closeWith(ctx);
  co_return carrier::EndpointPtr(s);
}

}  // namespace detail

}  // namespace marlevo::tunnel
