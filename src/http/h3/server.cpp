#include "http/h3/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "http/h3/session.hpp"
#include "quic/errors.hpp"

namespace marlevo::http::h3 {

using detail::Session;
using detail::StreamState;

namespace {

class ServerWriter final : public h3::ResponseWriter {
 public:
  ServerWriter(std::shared_ptr<quic::Connection> conn, std::shared_ptr<StreamState> st)
      : conn_(std::move(conn)), st_(std::move(st)) {}

  Headers& header() override { return headers_; }
  void writeHeader(int status) override {
    if (!status_) status_ = status;
  }
  asio::awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> data) override {
    if (auto s = co_await submitHead(); !s) co_return fail(s.error());
    co_return co_await detail::writeBody(conn_, st_, data);
  }
  asio::awaitable<Status> flush() override { co_return co_await submitHead(); }
  Status setReadDeadline(std::optional<Deadline> d) override { return setDeadline(st_->readDeadline, d); }
  Status setWriteDeadline(std::optional<Deadline> d) override { return setDeadline(st_->writeDeadline, d); }

  Status sendDatagram(std::span<const std::span<const std::uint8_t>> parts) override {
    return detail::sendDatagram(conn_, st_, parts);
  }
  using DatagramChannel::sendDatagram;
  asio::awaitable<Status> receiveDatagram(Context ctx, Bytes& out) override {
    co_return co_await detail::receiveDatagram(conn_, st_, std::move(ctx), out);
  }
  asio::awaitable<Status> receiveDatagrams(Context ctx, std::size_t max, DatagramSink& sink) override {
    co_return co_await detail::receiveDatagrams(conn_, st_, std::move(ctx), max, sink);
  }
  std::size_t maxDatagramSize() const override { return detail::maxDatagramSize(*conn_, *st_); }
  void reset(std::uint64_t code) override { detail::resetStream(conn_, st_, code); }

  std::optional<Settings> peerSettings() const override { return detail::peerSettings(*conn_); }
  asio::awaitable<Result<Settings>> waitPeerSettings(Context ctx) override {
    co_return co_await detail::waitPeerSettings(conn_, std::move(ctx));
  }
  const std::shared_ptr<quic::Connection>& quicConnection() const override { return conn_; }
  std::int64_t streamId() const override { return st_->id; }
  const std::string& protocol() const override { return st_->protocol; }

  // After the handler: the head if it never went, then the end of the body.
  asio::awaitable<void> finish() {
    co_await submitHead();
    auto conn = conn_;
    auto st = st_;
    co_await detail::onLoop<int>(conn->executor(), [&]() -> asio::awaitable<int> {
      Session* s = Session::of(*conn);
      if (!s || st->closed) co_return 0;
      st->txEnd = true;
      s->resume(*st);
      // A body nobody read is not wanted any more (RFC 9114 4.1.2).
      if (!st->rxEnd) conn->shutdownStreamRead(st->id, kH3NoError);
      st->readDeadline.reset();
      st->writeDeadline.reset();
      st->deadline.cancel();
      co_return 0;
    });
  }

 private:
  asio::awaitable<Status> submitHead() {
    auto conn = conn_;
    auto st = st_;
    co_return co_await detail::onLoop<Status>(conn->executor(), [&]() -> asio::awaitable<Status> {
      if (st->submitted) co_return Status{};
      Session* s = Session::of(*conn);
      if (!s) co_return fail(http::errs::streamClosed());
      co_return s->submitResponse(*st, status_ ? status_ : 200, headers_);
    });
  }
  Status setDeadline(std::optional<std::chrono::steady_clock::time_point>& slot, std::optional<Deadline> d) {
    auto conn = conn_;
    auto st = st_;
    auto apply = [conn, st, &slot, d] {
      slot = d;
      if (Session* s = Session::of(*conn)) {
        if (d && *d <= std::chrono::steady_clock::now()) s->abort(*st, kH3RequestCancelled, http::errs::deadline());
        else s->armDeadline(st);
      }
    };
    detail::runOnLoop(conn->executor(), apply);
    return {};
  }

  std::shared_ptr<quic::Connection> conn_;
  std::shared_ptr<StreamState> st_;
  Headers headers_;
  int status_ = 0;
};

std::shared_ptr<const ConnectionInfo> connectionInfo(const std::shared_ptr<quic::Connection>& c) {
  auto info = std::make_shared<ConnectionInfo>();
  info->remoteAddress = c->remote().addrPort().toString();
  info->localAddress = c->local().addrPort().toString();
  info->tls = c->tlsState();
  std::weak_ptr<quic::Connection> w = c;
  info->exportKeyingMaterial = [w](std::string_view label, std::size_t length) -> Result<Bytes> {
    auto conn = w.lock();
    if (!conn || conn->closed()) return fail(marlevo::errs::closed());
    return tls::exportKeyingMaterial(conn->ssl(), label, length);
  };
  return info;
}

// Reports how a connection ended when that end was a failed handshake.
asio::awaitable<void> reportEnd(std::shared_ptr<quic::Connection> conn, RejectFunc reject) {
  Context ctx = conn->context();
  conn.reset();
  co_await waitDone(ctx);
  Error cause = ctx.cause();
  if (is(cause, quic::errs::handshakeTimeout())) {
    reject("handshake_timeout");
  } else if (const auto* te = as<quic::TransportError>(cause); te && is(cause, quic::errs::transport()) &&
                                                                te->tlsAlert()) {
    reject("tls_handshake");
  }
}

asio::awaitable<void> watchdog(Context ctx, std::shared_ptr<connAdmission> adm,
                               std::chrono::steady_clock::duration tick) {
  for (;;) {
    Status slept = co_await sleepFor(ctx, tick);
    if (!slept) co_return;
    std::int32_t idle = 0;
    if (adm->active.compare_exchange_strong(idle, -1)) {
      if (auto c = adm->conn.lock()) c->close(kH3NoError);
      co_return;
    }
  }
}

// The context of a connection's requests: the connection's own, with its
// connAdmission, and the watchdog that ticks until it ends.
Context trackConnection(Context base, const std::shared_ptr<quic::Connection>& conn,
                        std::chrono::steady_clock::duration tick) {
  auto adm = std::make_shared<connAdmission>();
  adm->conn = conn;
  Context ctx = base.withValue<connectionKey>(adm);
  asio::co_spawn(conn->executor(), watchdog(ctx, adm, tick), asio::detached);
  return ctx;
}

asio::awaitable<void> handle(HandlerPtr handler, std::shared_ptr<quic::Connection> conn,
                             std::shared_ptr<StreamState> st, std::shared_ptr<const ConnectionInfo> info) {
  ServerWriter w(conn, st);
  if (st->headerTooLarge) {
    w.writeHeader(431);
    co_await w.finish();
    co_return;
  }
  Request r;
  r.method = st->method;
  r.target = st->method == "CONNECT" && st->protocol.empty() ? st->authority : st->path;
  TargetParts parts = splitTarget(r.target);
  r.path = std::string(parts.path);
  r.query = std::string(parts.query);
  r.hasQuery = parts.hasQuery;
  r.authority = st->authority;
  r.scheme = st->scheme;
  r.headers = st->headers;
  r.version = Version::http3;
  r.connection = std::move(info);
  r.body = std::make_shared<detail::StreamBody>(conn, st);
  r.context = st->ctx;
  // A handler's exception ends its stream, not the process.
  bool threw = false;
  try {
    co_await handler->serve(w, r);
  } catch (...) {
    threw = true;
  }
  if (threw) {
    if (Session* s = Session::of(*conn)) s->abort(*st, kH3InternalError, Error::make("handler failed"));
    co_return;
  }
  co_await w.finish();
}

}  // namespace

std::shared_ptr<Server> Server::make(HandlerPtr handler, tls::ServerContext tls, ServerOptions options) {
  return std::make_shared<Server>(Private{}, std::move(handler), std::move(tls), std::move(options));
}

Server::Server(Private, HandlerPtr handler, tls::ServerContext tls, ServerOptions options)
    : handler_(std::move(handler)), tls_(std::move(tls)), options_(std::move(options)) {}

Server::~Server() { ctx_.cancel(); }

asio::awaitable<Status> Server::serve(Context ctx, std::shared_ptr<quic::UdpSocket> socket) {
  if (!socket) co_return fail("UDP socket required");
  quic::ServerOptions qo;
  qo.transport = options_.transport;
  qo.maxConnections = options_.maxConnections;
  qo.onRefused = options_.reject;
  qo.clock = options_.clock;
  qo.loops = options_.loops;
  if (options_.reject) {
    qo.onConnection = [reject = options_.reject](const std::shared_ptr<quic::Connection>& conn) {
      asio::co_spawn(conn->executor(), reportEnd(conn, reject), asio::detached);
    };
  }
  std::weak_ptr<Server> weak = weak_from_this();
  qo.application = [weak](quic::Connection& c) -> std::shared_ptr<quic::Application> {
    auto self = weak.lock();
    if (!self) return nullptr;
    auto conn = c.shared_from_this();
    Context base = c.context();
    auto tick = self->options_.watchdog;
    Context reqCtx = tick > std::chrono::steady_clock::duration::zero() ? trackConnection(base, conn, tick) : base;
    Session::Options so;
    so.server = true;
    so.maxHeaderBytes = self->options_.maxHeaderBytes;
    so.context = reqCtx;
    HandlerPtr handler = self->handler_;
    std::weak_ptr<quic::Connection> wc = conn;
    // The connection's facts are taken once, when its first request starts.
    auto info = std::make_shared<std::shared_ptr<const ConnectionInfo>>();
    so.onRequest = [handler, wc, info](const std::shared_ptr<StreamState>& st) {
      auto c = wc.lock();
      if (!c) return;
      if (!*info) *info = connectionInfo(c);
      asio::co_spawn(c->executor(), handle(handler, c, st, *info), asio::detached);
    };
    return std::make_shared<Session>(c, std::move(so));
  };
  auto q = quic::Server::serve(std::move(socket), tls_, std::move(qo));
  if (!q) co_return fail(q.error());
  quic_ = *q;
  Context run = ctx.child();
  Registration stop = ctx_.onDone([run] { run.cancel(); });
  // Connections serve themselves; accepting only keeps the backlog empty.
  for (;;) {
    auto c = co_await quic_->accept(run);
    if (!c) break;
  }
  quic_->close(kH3NoError);
  if (ctx.done()) co_return Status{};
  if (ctx_.done()) co_return fail(http::errs::serverClosed());
  co_return Status{};
}

asio::awaitable<Status> Server::listenAndServe(Context ctx, AddrPort address) {
  auto sock = quic::UdpSocket::open(co_await asio::this_coro::executor, address);
  if (!sock) co_return fail(sock.error());
  co_return co_await serve(std::move(ctx), std::move(*sock));
}

std::optional<AddrPort> Server::address() const {
  if (!quic_) return std::nullopt;
  return quic_->address();
}

void Server::close() {
  ctx_.cancel(http::errs::serverClosed());
  if (quic_) quic_->close(kH3NoError);
}

std::size_t Server::connections() const { return quic_ ? quic_->connections() : 0; }

asio::awaitable<Status> ServeObserved(Context ctx, std::shared_ptr<quic::UdpSocket> socket,
                                      std::optional<tls::ServerContext> tls, HandlerPtr handler, int limit,
                                      RejectFunc reject, ServeOptions options) {
  if (!socket) co_return fail("UDP socket required");
  if (!tls || !handler || limit < 1) {
    socket->close();
    co_return fail("invalid HTTP/3 server configuration");
  }
  ServerOptions so;
  so.transport = options.transport;
  so.maxConnections = std::size_t(limit);
  so.reject = std::move(reject);
  so.maxHeaderBytes = 16384;
  so.watchdog = options.watchdog;
  so.clock = options.clock;
  so.loops = options.loops;
  auto server = Server::make(std::move(handler), std::move(*tls), std::move(so));
  Status served = co_await server->serve(ctx, std::move(socket));
  if (ctx.done()) co_return Status{};
  co_return served;
}

}  // namespace marlevo::http::h3
