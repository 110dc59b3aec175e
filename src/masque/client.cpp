#include "masque/client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "carrier/errors.hpp"
#include "carrier/protocol.hpp"
#include "carrier/token.hpp"
#include "http/h3.hpp"
#include "http/headers.hpp"
#include "masque/errors.hpp"
#include "masque/stream.hpp"
#include "quic/errors.hpp"

namespace marlevo::masque {

namespace {

constexpr std::size_t kMaxResponseHeader = 16384;
constexpr int kMaxInitialCapsules = 64;

asio::awaitable<Result<std::shared_ptr<quic::UdpSocket>>> systemPacketSocket(Context, std::string network,
                                                                              std::string) {
  co_return quic::systemSocket(co_await asio::this_coro::executor, network == "udp6");
}

// Reads the exit's first capsules until both the addresses and the routes
// have been seen and match the profile.
asio::awaitable<Status> receiveInitial(CapsuleReader& capsules, const Profile& p) {
  bool assigned = false, routed = false;
  for (int i = 0; i < kMaxInitialCapsules; ++i) {
    auto c = co_await capsules.readCapsule();
    if (!c) co_return fail(c.error());
    Status valid = validate(p, c->type, c->value);
    if (!valid) co_return valid;
    assigned = assigned || c->type == kAddressAssign;
    routed = routed || c->type == kRouteAdvertisement;
    if (assigned && routed) co_return Status{};
  }
  co_return fail(errs::incompatibleCapsule());
}

// Everything an open made that the connection's end must take down.
struct Opened {
  std::shared_ptr<quic::UdpSocket> socket;
  std::shared_ptr<http::h3::ClientConnection> conn;
  std::shared_ptr<http::h3::ClientExchange> exchange;
  std::shared_ptr<http::Body> body;
  Registration contextWatch, setupWatch;
  std::atomic<bool> succeeded{false};

  void close() {
    if (conn) conn->close(0);
    if (socket) {
      asio::post(socket->executor(), [s = socket] { s->close(); });
    }
  }
};

asio::awaitable<Result<carrier::EndpointPtr>> open(Context ctx, DialRequest rq, DialLimits limits, bool probe) {
  // 1. The profile.
  auto origin = carrier::parseOrigin(rq.origin);
  if (!origin) co_return fail(errs::invalidProfile());
  if (!probe && (!carrier::ValidToken(rq.token) || !validAddresses(rq.addresses))) {
    co_return fail(errs::invalidProfile());
  }
  // 2. The exit's UDP endpoint.
  auto target = AddrPort::parse(rq.dialAddress);
  if (!target || target->port() == 0 || target->addr().isUnspecified() || target->addr().isMulticast() ||
      target->addr().is4In6()) {
    co_return fail(errs::literalEndpoint());
  }
  // 3. TLS.
  if (!rq.tls.serverName.empty() && !http::equalFold(rq.tls.serverName, origin->host)) {
    co_return fail(errs::tlsNameMismatch());
  }
  auto tlsContext = tls::ClientContext::make({.roots = rq.tls.roots, .alpn = {"h3"}, .requireALPN = true});
  if (!tlsContext) co_return fail(tlsContext.error());

  // 4. The socket.
  bool v4 = target->addr().is4();
  std::string network = v4 ? "udp4" : "udp6";
  std::string local = v4 ? "0.0.0.0:0" : "[::]:0";
  PacketSocketFactory factory = rq.socketFactory ? rq.socketFactory : PacketSocketFactory(systemPacketSocket);
  auto socket = co_await factory(ctx, network, local);
  if (!socket) {
    const Error& e = socket.error();
    if (ctx.done()) co_return fail(ctx.err());
    if (is(e, carrier::ErrPolicyRejected())) co_return fail(e);
    if (localUDPPathError(e)) co_return fail(join(errs::udpUnavailable(), e));
    co_return fail(e);
  }
  auto opened = std::make_shared<Opened>();
  opened->socket = *socket;

  // 5. QUIC and HTTP/3.
  http::h3::ClientOptions options;
  options.quic.transport = limits.transport;
  options.quic.serverName = origin->host;
  options.quic.echConfigList = rq.tls.echConfigList;
  options.quic.socketFactory = [s = *socket](asio::any_io_executor, bool) -> Result<std::shared_ptr<quic::UdpSocket>> {
    return s;
  };
  options.maxResponseHeaderBytes = kMaxResponseHeader;
  auto conn = co_await http::h3::ClientConnection::connect(ctx, *target, *tlsContext, std::move(options));
  if (!conn) {
    Error classified = classifyHandshake(ctx, conn.error(), network, (*socket)->local().addrPort().toString(),
                                         target->toString());
    opened->close();
    co_return fail(classified);
  }
  opened->conn = *conn;

  // 6. The connection ends with the context, and with a failed open.
  opened->contextWatch = ctx.onDone([o = std::weak_ptr<Opened>(opened)] {
    if (auto op = o.lock()) op->close();
  });
  struct CloseUnlessOpened {
    std::shared_ptr<Opened> o;
    ~CloseUnlessOpened() {
      if (!o->succeeded) o->close();
    }
  } guard{opened};
  Context setup = ctx.withTimeout(limits.setup);
  opened->setupWatch = setup.onDone([o = std::weak_ptr<Opened>(opened)] {
    if (auto op = o.lock(); op && !op->succeeded) op->close();
  });
  // A wait the setup limit cut short is the timeout, not the close it made.
  auto cut = [&](const Error& e, const Error& timeout) -> Error {
    if (ctx.done()) return ctx.err();
    if (setup.done()) return timeout;
    return e;
  };

  // 7. What was negotiated.
  const auto& qc = (*conn)->quicConnection();
  tls::ConnectionState state = (*conn)->tlsState();
  if (!state.handshakeComplete || state.alpn != "h3" || (!rq.tls.echConfigList.empty() && !state.echAccepted) ||
      !qc->peerSupportsDatagrams()) {
    co_return fail(errs::incompatibleTransport());
  }

  // 8. The exit's SETTINGS.
  auto settings = co_await (*conn)->waitPeerSettings(setup);
  if (!settings) {
    Error closing = qc->closed() ? qc->context().cause() : Error{};
    co_return fail(cut(closing ? closing : settings.error(), http::h3::errs::settingsTimeout()));
  }
  if (!settings->h3Datagram() || !settings->extendedConnect()) co_return fail(errs::incompatibleSettings());
  if (probe) co_return carrier::EndpointPtr{};

  // 9. The request and the exit's answer.
  http::h3::ClientRequest request;
  request.method = "CONNECT";
  request.authority = origin->authority;
  request.path = std::string(carrier::kConnectIPPath);
  request.protocol = std::string(kProtocol);
  request.hasBody = true;
  request.headers.add("Capsule-Protocol", "?1");
  request.headers.add("Authorization", "Bearer " + rq.token);
  if (rq.lease) request.headers.add(std::string(carrier::kVersionHeader), std::string(carrier::kLeaseVersion));
  auto exchange = co_await (*conn)->start(ctx, std::move(request));
  if (!exchange) co_return fail(cut(exchange.error(), http::errs::deadline()));
  opened->exchange = *exchange;
  auto response = co_await (*exchange)->response();
  if (!response) co_return fail(cut(response.error(), http::errs::deadline()));
  opened->body = response->body;
  if (response->status != 200 || !capsuleHeader(response->headers.value("capsule-protocol"))) {
    co_return fail(carrier::ResponseError(response->status));
  }
  std::vector<IPAddr> addresses = rq.addresses;
  carrier::AddressLease lease;
  if (rq.lease) {
    auto l = carrier::ReadAddressLease(response->headers);
    if (!l) co_return fail(l.error());
    lease = *l;
    addresses = {lease.address};
  }
  Profile profile = newProfile(std::move(addresses));
  auto capsules = std::make_shared<CapsuleReader>(*response->body);
  Status initial = co_await receiveInitial(*capsules, profile);
  if (!initial) co_return fail(cut(initial.error(), http::errs::deadline()));

  // 10. Open.
  if (rq.lease) *rq.lease = lease;
  opened->succeeded = true;
  opened->setupWatch.reset();
  if (rq.onState) {
    auto exporter = [qc](std::string_view label, std::size_t length) {
      return tls::exportKeyingMaterial(qc->ssl(), label, length);
    };
    rq.onState(state, exporter);
  }
  Wire wire{.capsules = capsules, .writer = exchange->get(), .datagrams = exchange->get(), .keep = opened};
  auto s = stream::make(ctx, std::move(wire), std::move(profile), false,
                        [o = std::weak_ptr<Opened>(opened)] {
                          if (auto op = o.lock()) op->close();
                        });
  asio::co_spawn(qc->executor(), s->controls(), asio::detached);
  co_return s;
}

}  // namespace

asio::awaitable<Result<carrier::EndpointPtr>> Dial(Context ctx, DialRequest request, DialLimits limits) {
  co_return co_await open(std::move(ctx), std::move(request), std::move(limits), false);
}

asio::awaitable<Status> Probe(Context ctx, DialRequest request, DialLimits limits) {
  auto s = co_await open(std::move(ctx), std::move(request), std::move(limits), true);
  if (!s) co_return fail(s.error());
  co_return Status{};
}

}  // namespace marlevo::masque
