// CONNECT-IP end to end over loopback QUIC: our client against our exit
// handler, and each end against a hand-driven HTTP/3 peer for what the
// other end of ours never does (a second request, an address request, a
// wrong announcement, a silent connection).
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/async.hpp"
#include "http/h3/client.hpp"
#include "http/h3/frame.hpp"
#include "http/h3/server.hpp"
#include "masque/client.hpp"
#include "masque/errors.hpp"
#include "masque/server.hpp"
#include "masque/stream.hpp"
#include "masque/wire.hpp"
#include "carrier/endpoint.hpp"
#include "packet/packet.hpp"
#include "quic/errors.hpp"
#include "quic/fixture.hpp"
#include "tunnel/errors.hpp"
#include "carrier/protocol.hpp"
#include "carrier/token.hpp"

namespace marlevo::masque {
namespace {

using namespace std::chrono_literals;
using marlevo::testing::runCo;
using marlevo::testing::runUntil;
using http::h3::ServeObserved;
using http::h3::ServeOptions;

IPAddr ip(std::string_view s) { return *IPAddr::parse(s); }

const IPAddr kClient = IPAddr::v4(10, 77, 0, 9);
const IPAddr kClient6 = ip("fd77:77::9");
const IPAddr kRemote = IPAddr::v4(198, 51, 100, 7);

// A certificate for 127.0.0.1 and the TLS ends that serve and trust it.
struct Pki {
  tls::CertifiedKey cert = quic::testing::makeCert("127.0.0.1");
  tls::ServerContext server() const { return quic::testing::serverTls(cert); }
  tls::Roots roots() const { return tls::Roots::fromCertificates(cert.chain); }
};

quic::TransportConfig transport() {
  quic::TransportConfig t;
  t.keepAlive = 0ms;
  return t;
}

Bytes packetFrom(const IPAddr& src, const IPAddr& dst, std::string_view payload = "ping") {
  return *packet::Datagram(src, dst, 17, asBytes(payload));
}

// Our exit handler behind ServeObserved on 127.0.0.1, on the test's loop.
struct Exit {
  asio::io_context& io;
  Context ctx = Context::background().child();
  AddrPort address;
  std::mutex mu;
  std::vector<std::string> reports;
  Admitted answer;
  int admissions = 0;
  std::string versionHeader;
  // Set: admitted sessions carry this lease.
  std::optional<carrier::AddressLease> assignment;
  carrier::SessionFunc session;

  Exit(asio::io_context& io, const Pki& pki, int limit = 8, ServeOptions options = {}) : io(io) {
    answer.status = 200;
    answer.peerID = "peer-1";
    answer.addresses = {kClient, kClient6};
    options.transport = transport();
    auto report = [this](std::string_view r) {
      std::lock_guard lock(mu);
      reports.emplace_back(r);
    };
    auto admit = [this](const http::Request& r) {
      ++admissions;
      versionHeader = r.headers.value(carrier::kVersionHeader);
      Admitted a = answer;
      a.session = assignment ? r.context.withValue(*assignment) : r.context.child();
      return a;
    };
    auto run = [this](Context c, std::string peer, carrier::EndpointPtr s) -> asio::awaitable<Status> {
      if (session) return session(std::move(c), std::move(peer), std::move(s));
      return hold(std::move(c));
    };
    auto handler = NewObservedHandler(nullptr, admit, run, report);
    auto sock = quic::UdpSocket::open(io.get_executor(), AddrPort(IPAddr::v4(127, 0, 0, 1), 0));
    address = (*sock)->local().addrPort();
    asio::co_spawn(io, ServeObserved(ctx, *sock, pki.server(), handler, limit, report, options), asio::detached);
  }
  ~Exit() {
    ctx.cancel();
    io.restart();
    io.run_for(50ms);
  }
  static asio::awaitable<Status> hold(Context c) {
    co_await waitDone(c);
    co_return Status{};
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return reports;
  }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(address.port()); }
};

DialRequest request(const Pki& pki, const Exit& exit) {
  DialRequest r;
  r.origin = exit.origin();
  r.token = *carrier::NewToken();
  r.dialAddress = exit.address.toString();
  r.tls.roots = pki.roots();
  r.addresses = {kClient, kClient6};
  return r;
}

DialLimits limits() {
  DialLimits l;
  l.transport = transport();
  l.setup = 3s;
  return l;
}

Result<carrier::EndpointPtr> dial(asio::io_context& io, const Context& ctx, DialRequest rq) {
  auto r = runCo(io, Dial(ctx, std::move(rq), limits()), 10s);
  if (!r) return fail("dial did not finish");
  return *r;
}

// A hand-driven HTTP/3 client: a connection and CONNECT-IP requests.
struct RawClient {
  std::shared_ptr<http::h3::ClientConnection> conn;

  static RawClient connect(asio::io_context& io, const Pki& pki, AddrPort to) {
    http::h3::ClientOptions o;
    o.quic.transport = transport();
    auto tlsCtx = quic::testing::clientTls(pki.cert);
    auto c = runCo(io, http::h3::ClientConnection::connect(Context::background(), to, tlsCtx, o));
    RawClient rc;
    if (c && *c) rc.conn = **c;
    return rc;
  }
  asio::awaitable<Result<std::pair<std::shared_ptr<http::h3::ClientExchange>, http::h3::ClientResponse>>> open(
      AddrPort to) {
    auto settings = co_await conn->waitPeerSettings(Context::background().withTimeout(3s));
    if (!settings) co_return fail(settings.error());
    http::h3::ClientRequest req;
    req.method = "CONNECT";
    req.authority = to.toString();
    req.path = std::string(carrier::kConnectIPPath);
    req.protocol = std::string(kProtocol);
    req.hasBody = true;
    req.headers.add("Capsule-Protocol", "?1");
    req.headers.add("Authorization", "Bearer " + *carrier::NewToken());
    auto ex = co_await conn->start(Context::background(), req);
    if (!ex) co_return fail(ex.error());
    auto resp = co_await (*ex)->response();
    if (!resp) co_return fail(resp.error());
    co_return std::pair{*ex, *resp};
  }
};

// ---- Our client and our exit ------------------------------------------------------

// Packets cross both ways with the hop taken; the filters and the size limit
// hold on the client; the exit's session sees the peer and the addresses.
TEST(Session, PacketsCrossBothWaysWithTheHopTaken) {
  asio::io_context io;
  Pki pki;
  Exit exit(io, pki);
  std::mutex mu;
  Bytes atExit;
  std::string peer;
  exit.session = [&](Context c, std::string p, carrier::EndpointPtr s) -> asio::awaitable<Status> {
    {
      std::lock_guard lock(mu);
      peer = p;
    }
    auto got = co_await s->ReadPacket();
    if (got) {
      std::lock_guard lock(mu);
      atExit.assign(got->bytes().begin(), got->bytes().end());
    }
    Bytes reply = packetFrom(kRemote, kClient, "pong");
    auto wrote = co_await s->WritePacket(reply);
    (void)wrote;
    co_await waitDone(c);
    co_return Status{};
  };
  Context ctx = Context::background().child();
  auto s = dial(io, ctx, request(pki, exit));
  ASSERT_TRUE(s) << s.error().text();
  auto st = std::dynamic_pointer_cast<stream>(*s);
  ASSERT_TRUE(st);

  // Not ours, too big, out of hops: none of them leaves.
  Bytes foreign = packetFrom(IPAddr::v4(10, 77, 0, 8), kRemote);
  Bytes big(kMaxPacket + 1, 0);
  Bytes lastHop = packetFrom(kClient, kRemote);
  lastHop[8] = 1;
  lastHop[10] = lastHop[11] = 0;
  std::uint16_t sum = packet::InternetChecksum(std::span(lastHop).first(20));
  lastHop[10] = std::uint8_t(sum >> 8);
  lastHop[11] = std::uint8_t(sum);
  auto r1 = runCo(io, st->WritePacketReported(foreign));
  auto r2 = runCo(io, st->WritePacketReported(big));
  auto r3 = runCo(io, st->WritePacketReported(lastHop));
  ASSERT_TRUE(r1 && r2 && r3);
  EXPECT_EQ(*r1, Result<bool>(false));
  ASSERT_FALSE(*r2);
  EXPECT_TRUE(is(r2->error(), carrier::errs::packetTooBig()));
  EXPECT_EQ(*r3, Result<bool>(false));

  Bytes out = packetFrom(kClient, kRemote);
  auto sent = runCo(io, st->WritePacketReported(out));
  ASSERT_TRUE(sent && *sent && **sent);
  auto back = runCo(io, st->ReadPacket(), 5s);
  ASSERT_TRUE(back && *back) << (back ? back->error().text() : "timeout");
  auto backBytes = (**back).bytes();
  EXPECT_EQ(backBytes[8], 63) << "the exit's packet arrives one hop further";
  EXPECT_TRUE(packet::WellFormed(backBytes));
  EXPECT_EQ(packet::InternetChecksum(backBytes.first(20)), 0);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(atExit.size(), out.size());
    EXPECT_EQ(atExit[8], 63);
    EXPECT_EQ(packet::InternetChecksum(std::span(atExit).first(20)), 0);
    EXPECT_TRUE(std::equal(atExit.begin() + 20, atExit.end(), out.begin() + 20));
    EXPECT_EQ(peer, "peer-1");
  }
  (void)st->Close();
  EXPECT_TRUE(runUntil(io, [&] { return st->context().done(); }));
  auto after = runCo(io, st->WritePacketReported(out));
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
  ctx.cancel();
}

// A lease is asked for with the version header and becomes the session's one
// address; a lease the exit does not announce fails the open.
TEST(Session, LeasedAddressReplacesTheProfile) {
  asio::io_context io;
  Pki pki;
  Exit exit(io, pki);
  const IPAddr leased = IPAddr::v4(10, 77, 0, 20);
  exit.answer.addresses = {leased};
  auto rq = request(pki, exit);
  rq.addresses = {kClient};

  carrier::AddressLease lease;
  rq.lease = &lease;
  Context ctx = Context::background().child();
  auto missing = dial(io, ctx, rq);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), carrier::errs::invalidLease())) << missing.error().text();
  EXPECT_FALSE(lease.address.is4());
  EXPECT_EQ(exit.versionHeader, "2");

  exit.assignment = carrier::AddressLease{leased, IPAddr::v4(10, 77, 0, 1)};
  auto s = dial(io, ctx, rq);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(lease.address, leased);
  EXPECT_EQ(lease.gateway, IPAddr::v4(10, 77, 0, 1));
  auto st = std::dynamic_pointer_cast<stream>(*s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->policy().addrs, std::vector<IPAddr>{leased});
  ctx.cancel();
}

// Every refusal of admission as the client sees it, and what the exit
// reports.
TEST(Session, AdmissionRefusals) {
  asio::io_context io;
  Pki pki;
  Exit exit(io, pki);
  struct Case {
    int status;
    std::vector<IPAddr> addresses;
    std::string error, report;
  };
  const Case cases[] = {
      {404, {kClient}, "session policy rejected: admission denied (HTTP 404)", ""},
      {429, {kClient}, "exit temporarily unavailable (HTTP 429)", ""},
      {503, {kClient}, "exit temporarily unavailable (HTTP 503)", ""},
      {409, {kClient}, "exit temporarily unavailable (HTTP 409)", ""},
      {200, {}, "session policy rejected: admission denied (HTTP 404)", "assignment_unavailable"},
      {200, {IPAddr::v4(127, 0, 0, 1)}, "session policy rejected: admission denied (HTTP 404)",
       "assignment_unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.error);
    exit.answer.status = c.status;
    exit.answer.addresses = c.addresses;
    {
      std::lock_guard lock(exit.mu);
      exit.reports.clear();
    }
    Context ctx = Context::background().child();
    auto s = dial(io, ctx, request(pki, exit));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), c.error);
    EXPECT_EQ(carrier::responseStatus(s.error()), c.status == 200 ? 404 : c.status);
    EXPECT_EQ(exit.seen(), c.report.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.report});
    ctx.cancel();
  }
}

// ---- The client's own checks ------------------------------------------------------

TEST(Open, RefusesAProfileItCannotUseBeforeSendingAnything) {
  asio::io_context io;
  Pki pki;
  Exit exit(io, pki);
  std::vector<IPAddr> many;
  for (int i = 1; i <= 65; ++i) many.push_back(IPAddr::v4(10, 77, 1, std::uint8_t(i)));
  struct Case {
    std::string name;
    std::function<void(DialRequest&)> change;
    const Error& want;
  };
  const Case cases[] = {
      {"65 addresses", [&](DialRequest& r) { r.addresses = many; }, errs::invalidProfile()},
      {"duplicate", [](DialRequest& r) { r.addresses = {kClient, kClient}; }, errs::invalidProfile()},
      {"zone", [](DialRequest& r) { r.addresses = {ip("fd77::9%eth0")}; }, errs::invalidProfile()},
      {"no addresses", [](DialRequest& r) { r.addresses = {}; }, errs::invalidProfile()},
      {"bad token", [](DialRequest& r) { r.token = "tok"; }, errs::invalidProfile()},
      {"http origin", [](DialRequest& r) { r.origin = "http://127.0.0.1:1"; }, errs::invalidProfile()},
      {"origin with path", [](DialRequest& r) { r.origin += "/x"; }, errs::invalidProfile()},
      {"unspecified", [](DialRequest& r) { r.dialAddress = "0.0.0.0:443"; }, errs::literalEndpoint()},
      {"name", [](DialRequest& r) { r.dialAddress = "exit.example:443"; }, errs::literalEndpoint()},
      {"port 0", [](DialRequest& r) { r.dialAddress = "127.0.0.1:0"; }, errs::literalEndpoint()},
      {"multicast", [](DialRequest& r) { r.dialAddress = "224.0.0.1:443"; }, errs::literalEndpoint()},
      {"mapped", [](DialRequest& r) { r.dialAddress = "[::ffff:127.0.0.1]:443"; }, errs::literalEndpoint()},
      {"tls name", [](DialRequest& r) { r.tls.serverName = "other.example"; }, errs::tlsNameMismatch()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DialRequest rq = request(pki, exit);
    c.change(rq);
    Context ctx = Context::background().child();
    auto s = dial(io, ctx, rq);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), c.want) << s.error().text();
    EXPECT_TRUE(is(s.error(), carrier::ErrPolicyRejected()));
    ctx.cancel();
  }
  EXPECT_EQ(exit.admissions, 0);
  // A server name equal to the origin's host, in any case, is fine.
  DialRequest rq = request(pki, exit);
  rq.tls.serverName = "127.0.0.1";
  Context ctx = Context::background().child();
  auto s = dial(io, ctx, rq);
  EXPECT_TRUE(s) << s.error().text();
  ctx.cancel();
}

// A handshake that never completes may fall back; one the exit's certificate
// fails is a refusal.
TEST(Open, ClassifiesFailedHandshakes) {
  asio::io_context io;
  Pki pki, other;
  Exit exit(io, pki);
  // A socket that takes datagrams and never answers.
  auto silent = quic::UdpSocket::open(io.get_executor(), AddrPort(IPAddr::v4(127, 0, 0, 1), 0));
  ASSERT_TRUE(silent);
  DialLimits quick = limits();
  quick.transport.handshakeTimeout = 300ms;

  DialRequest rq = request(pki, exit);
  rq.dialAddress = (*silent)->local().addrPort().toString();
  Context ctx = Context::background().child();
  auto timedOut = runCo(io, Dial(ctx, rq, quick), 5s);
  ASSERT_TRUE(timedOut);
  ASSERT_FALSE(*timedOut);
  EXPECT_TRUE(CanFallback(timedOut->error())) << timedOut->error().text();
  EXPECT_FALSE(is(timedOut->error(), carrier::ErrPolicyRejected()));

  DialRequest untrusted = request(pki, exit);
  untrusted.tls.roots = other.roots();
  auto refused = runCo(io, Dial(ctx, untrusted, quick), 5s);
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_TRUE(is(refused->error(), carrier::ErrPolicyRejected())) << refused->error().text();
  EXPECT_FALSE(CanFallback(refused->error()));
  ctx.cancel();
}

// An exit of our own making that announces something else each time.
TEST(Open, RefusesAnAnnouncementThatDoesNotMatch) {
  asio::io_context io;
  Pki pki;
  auto assign = [](std::vector<std::pair<std::uint64_t, IPAddr>> entries) {
    Bytes v;
    for (auto& [id, a] : entries) appendAddress(v, id, a, a.is4() ? 32 : 128);
    return capsule(kAddressAssign, v);
  };
  Profile want = newProfile({kClient, kClient6});
  Bytes routes = capsule(kRouteAdvertisement, want.routes);
  Bytes badRoutes = routes;
  badRoutes.back() ^= 1;
  Bytes unknown = capsule(0x2a, Bytes(100, 7));
  struct Case {
    std::string name;
    bool capsuleHeader;
    Bytes body;
    const Error* want;  // null: opens
  };
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const Case cases[] = {
      {"matching, after an unknown capsule", true,
       cat({unknown, assign({{0, kClient6}, {0, kClient}}), routes}), nullptr},
      {"no Capsule-Protocol", false, cat({assign({{0, kClient}, {0, kClient6}}), routes}),
       &carrier::errs::incompatibleResponse()},
      {"an address not ours", true, cat({assign({{0, kClient}, {0, ip("fd77:77::8")}}), routes}),
       &errs::incompatibleCapsule()},
      {"one address fewer", true, cat({assign({{0, kClient}}), routes}), &errs::incompatibleCapsule()},
      {"request ID 1", true, cat({assign({{1, kClient}, {0, kClient6}}), routes}), &errs::incompatibleCapsule()},
      {"routes one byte off", true, cat({assign({{0, kClient}, {0, kClient6}}), badRoutes}),
       &errs::incompatibleCapsule()},
      {"an address request", true, cat({capsule(kAddressRequest, Bytes{}), routes}), &errs::incompatibleCapsule()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto handler = http::handlerFunc([&c](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
      if (c.capsuleHeader) w.header().set("Capsule-Protocol", "?1");
      w.writeHeader(200);
      auto wrote = co_await w.write(c.body);
      (void)wrote;
      co_await waitDone(r.context);
    });
    http::h3::ServerOptions so;
    so.transport = transport();
    auto server = http::h3::Server::make(handler, pki.server(), so);
    auto sock = quic::UdpSocket::open(io.get_executor(), AddrPort(IPAddr::v4(127, 0, 0, 1), 0));
    AddrPort at = (*sock)->local().addrPort();
    asio::co_spawn(io, server->serve(Context::background(), *sock), asio::detached);
    DialRequest rq;
    rq.origin = "https://127.0.0.1:" + std::to_string(at.port());
    rq.token = *carrier::NewToken();
    rq.dialAddress = at.toString();
    rq.tls.roots = pki.roots();
    rq.addresses = {kClient, kClient6};
    Context ctx = Context::background().child();
    auto s = dial(io, ctx, rq);
    if (c.want) {
      ASSERT_FALSE(s);
      EXPECT_TRUE(is(s.error(), *c.want)) << s.error().text();
    } else {
      EXPECT_TRUE(s) << s.error().text();
    }
    ctx.cancel();
    server->close();
    io.restart();
    io.run_for(30ms);
  }
}

// ---- The exit against a hand-driven client ----------------------------------------

// One session per QUIC connection: a second request is busy. The watchdog
// closes a connection that never asked for a session, never one that did.
TEST(Exit, OneSessionPerConnectionAndTheWatchdog) {
  asio::io_context io;
  Pki pki;
  ServeOptions o;
  o.watchdog = 300ms;
  Exit exit(io, pki, 8, o);
  auto busy = RawClient::connect(io, pki, exit.address);
  auto idle = RawClient::connect(io, pki, exit.address);
  ASSERT_TRUE(busy.conn && idle.conn);
  auto first = runCo(io, busy.open(exit.address));
  ASSERT_TRUE(first && *first) << (first ? first->error().text() : "timeout");
  EXPECT_EQ((*first)->second.status, 200);
  EXPECT_EQ((*first)->second.headers.value("capsule-protocol"), "?1");
  auto second = runCo(io, busy.open(exit.address));
  ASSERT_TRUE(second && *second) << (second ? second->error().text() : "timeout");
  EXPECT_EQ((*second)->second.status, 409);
  EXPECT_EQ(exit.seen(), std::vector<std::string>{"connection_busy"});

  ASSERT_TRUE(runUntil(io, [&] { return idle.conn->closed(); }, 3s));
  Error why = idle.conn->quicConnection()->context().cause();
  const auto* te = as<quic::TransportError>(why);
  ASSERT_TRUE(te) << why.text();
  EXPECT_TRUE(te->application && te->remote);
  EXPECT_EQ(te->code, http::h3::kH3NoError);
  // Two more ticks: the session's connection stays.
  runUntil(io, [] { return false; }, 700ms);
  EXPECT_FALSE(busy.conn->closed());
}

// An address request is declined in one ADDRESS_ASSIGN; a repeated request
// ID ends the session and the connection.
TEST(Exit, DeclinesAddressRequests) {
  asio::io_context io;
  Pki pki;
  Exit exit(io, pki);
  std::atomic<bool> sessionEnded{false};
  exit.session = [&](Context c, std::string, carrier::EndpointPtr) -> asio::awaitable<Status> {
    co_await waitDone(c);
    sessionEnded = true;
    co_return Status{};
  };
  auto raw = RawClient::connect(io, pki, exit.address);
  ASSERT_TRUE(raw.conn);
  auto opened = runCo(io, raw.open(exit.address));
  ASSERT_TRUE(opened && *opened);
  auto [exchange, response] = **opened;
  ASSERT_EQ(response.status, 200);
  CapsuleReader capsules(*response.body);
  auto next = [&]() { return runCo(io, capsules.readCapsule(), 3s); };
  auto a = next();
  auto b = next();
  ASSERT_TRUE(a && *a && b && *b);
  EXPECT_EQ((*a)->type, kAddressAssign);
  EXPECT_EQ((*b)->type, kRouteAdvertisement);

  Bytes req;
  appendAddress(req, 5, IPAddr::v4(0, 0, 0, 0), 32);
  appendAddress(req, 7, IPAddr::v6({}), 128);
  Bytes c1 = capsule(kAddressRequest, req);
  ASSERT_TRUE(runCo(io, exchange->write(c1)));
  auto answer = next();
  ASSERT_TRUE(answer && *answer);
  ASSERT_EQ((*answer)->type, kAddressAssign);
  Bytes want;
  appendAddress(want, 5, IPAddr::v4(0, 0, 0, 0), 32);
  appendAddress(want, 7, IPAddr::v6({}), 128);
  appendAddress(want, 0, kClient, 32);
  appendAddress(want, 0, kClient6, 128);
  EXPECT_EQ(Bytes((*answer)->value.begin(), (*answer)->value.end()), want);
  EXPECT_FALSE(sessionEnded);

  Bytes repeat;
  appendAddress(repeat, 5, IPAddr::v4(0, 0, 0, 0), 32);
  appendAddress(repeat, 5, IPAddr::v4(0, 0, 0, 0), 32);
  Bytes c2 = capsule(kAddressRequest, repeat);
  ASSERT_TRUE(runCo(io, exchange->write(c2)));
  EXPECT_TRUE(runUntil(io, [&] { return sessionEnded.load() && raw.conn->closed(); }, 3s));
}

// With a limit of two, a third live QUIC connection is refused.
// At the limit the oldest connection without a session gives way to a new
// one; connections that carry sessions never do, so then the newcomer is
// refused.
TEST(Exit, ConnectionLimit) {
  asio::io_context io;
  Pki pki;
  Exit exit(io, pki, 2);
  auto one = RawClient::connect(io, pki, exit.address);
  auto two = RawClient::connect(io, pki, exit.address);
  ASSERT_TRUE(one.conn && two.conn);
  auto three = RawClient::connect(io, pki, exit.address);
  EXPECT_TRUE(three.conn);
  ASSERT_TRUE(runUntil(io, [&] { return one.conn->closed(); }));
  EXPECT_FALSE(two.conn->closed());
  EXPECT_EQ(exit.seen(), std::vector<std::string>{"connection_limit"});
  two.conn->close();
  three.conn->close();
  ASSERT_TRUE(runUntil(io, [&] { return two.conn->closed() && three.conn->closed(); }));
  runUntil(io, [] { return false; }, 100ms);

  Context ctx = Context::background().child();
  auto first = dial(io, ctx, request(pki, exit));
  auto second = dial(io, ctx, request(pki, exit));
  ASSERT_TRUE(first && second);
  auto late = RawClient::connect(io, pki, exit.address);
  EXPECT_FALSE(late.conn);
  EXPECT_EQ(exit.seen(), (std::vector<std::string>{"connection_limit", "connection_limit"}));
  (void)(*first)->Close();
  runUntil(io, [] { return false; }, 200ms);
  auto again = RawClient::connect(io, pki, exit.address);
  EXPECT_TRUE(again.conn);
  ctx.cancel();
}

}  // namespace
}  // namespace marlevo::masque
