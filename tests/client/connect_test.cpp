#include "client/connect.hpp"

#include <gtest/gtest.h>

#include "client/failure.hpp"
#include "carrier/token.hpp"
#include "support.hpp"

namespace marlevo::client {
namespace {

using namespace testing;

constexpr std::string_view kPEMOfNothing = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";

struct CarrierEvent {
  std::string transport, event, trace;
  std::string err;
  bool operator==(const CarrierEvent&) const = default;
};

struct ConnectFixture : ::testing::Test {
  Loop loop;
  FakeCarriers fake;
  Carriers carriers = fake.table();
  Context ctx = Context::background().child();
  std::vector<CarrierEvent> events;
  std::vector<std::string> connects;
  std::vector<IPAddr> leases;

  void TearDown() override {
    ctx.cancel();
    loop.settle();
  }

  Options withCallbacks(Options o) {
    o.onCarrier = [this](std::string_view t, std::string_view e, std::string_view trace, Duration, const Error& err) {
      events.push_back({std::string(t), std::string(e), std::string(trace), err.text()});
    };
    o.onConnect = [this](std::string_view t, Duration) { connects.emplace_back(t); };
    o.onLease = [this](const IPAddr& a) { leases.push_back(a); };
    return o;
  }
  Result<SessionPtr> connect(Options o) {
    auto r = loop.spawn(connectWith(ctx, std::move(o), carriers));
    EXPECT_TRUE(loop.until([&] { return r->has_value(); }));
    return std::move(**r);
  }
};

TEST_F(ConnectFixture, RefusesBadOptionsBeforeAnyConnection) {
  auto dialer = [](Context, std::string, std::string) -> asio::awaitable<Result<asio::ip::tcp::socket>> {
    co_return fail("unused");
  };
  auto listener = [](Context, std::string, std::string) -> asio::awaitable<Result<asio::ip::udp::socket>> {
    co_return fail("unused");
  };
  struct Case {
    const char* name;
    std::function<void(Options&)> change;
    std::string_view error;
  } cases[] = {
      {"transport case matters", [](Options& o) { o.transport = "H2"; }, "transport must be h2, h3 or h3-h2"},
      {"unknown transport", [](Options& o) { o.transport = "quic"; }, "transport must be h2, h3 or h3-h2"},
      {"v2 with two addresses",
       [](Options& o) {
         o.dynamicAddress = true;
         o.assigned = {ip("10.77.0.9"), ip("10.77.0.10")};
       },
       "v2 requires one local IPv4 address"},
      {"v2 with IPv6",
       [](Options& o) {
         o.dynamicAddress = true;
         o.assigned = {ip("fd00::9")};
       },
       "v2 requires one local IPv4 address"},
      {"v2 with loopback",
       [](Options& o) {
         o.dynamicAddress = true;
         o.assigned = {ip("127.0.0.2")};
       },
       "v2 requires one local IPv4 address"},
      {"require ECH without dial address",
       [](Options& o) {
         o.requireECH = true;
         o.echConfigList = Bytes{1, 2, 3};
       },
       "ECH requires a config list and a literal dial address"},
      {"require ECH without list",
       [](Options& o) {
         o.requireECH = true;
         o.dialAddress = "192.0.2.1:443";
       },
       "ECH requires a config list and a literal dial address"},
      {"present but empty ECH list",
       [](Options& o) {
         o.echConfigList = Bytes{};
         o.dialAddress = "192.0.2.1:443";
       },
       "ECH requires a config list and a literal dial address"},
      {"h3 without dial address", [](Options& o) { o.transport = "h3"; },
       "HTTP/3 requires dial_address and assigned addresses"},
      {"h3-h2 without addresses",
       [](Options& o) {
         o.transport = "h3-h2";
         o.dialAddress = "192.0.2.1:443";
         o.assigned.clear();
       },
       "HTTP/3 requires dial_address and assigned addresses"},
      {"h3 with a TCP dialer only",
       [&](Options& o) {
         o.transport = "h3";
         o.dialAddress = "192.0.2.1:443";
         o.dialContext = dialer;
       },
       "provide socket controls for every enabled transport"},
      {"h3 with dialer settings only",
       [](Options& o) {
         o.transport = "h3";
         o.dialAddress = "192.0.2.1:443";
         o.dialer = Dialer{};
       },
       "provide socket controls for every enabled transport"},
      {"h3-h2 with a UDP socket factory only",
       [&](Options& o) {
         o.transport = "h3-h2";
         o.dialAddress = "192.0.2.1:443";
         o.listenPacket = listener;
       },
       "provide socket controls for every enabled transport"},
      {"empty trust store", [](Options& o) { o.trustPEM = ""; }, "empty or invalid exit trust store"},
      {"trust store without a certificate", [](Options& o) { o.trustPEM = "not pem"; },
       "empty or invalid exit trust store"},
      {"trust store with a broken certificate", [](Options& o) { o.trustPEM = std::string(kPEMOfNothing); },
       "empty or invalid exit trust store"},
      {"unspecified dial address", [](Options& o) { o.dialAddress = "0.0.0.0:8443"; },
       "dial_address requires a unicast IP:port"},
      {"unspecified IPv6 dial address", [](Options& o) { o.dialAddress = "[::]:8443"; },
       "dial_address requires a unicast IP:port"},
      {"port zero", [](Options& o) { o.dialAddress = "10.0.0.1:0"; }, "dial_address requires a unicast IP:port"},
      {"multicast", [](Options& o) { o.dialAddress = "224.0.0.1:443"; }, "dial_address requires a unicast IP:port"},
      {"host name", [](Options& o) { o.dialAddress = "vpn.example.com:443"; },
       "dial_address requires a unicast IP:port"},
      {"no port", [](Options& o) { o.dialAddress = "192.0.2.1"; }, "dial_address requires a unicast IP:port"},
  };
  for (const auto& c : cases) {
    Options o = baseOptions();
    c.change(o);
    auto r = connect(withCallbacks(o));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), "session policy rejected: " + std::string(c.error)) << c.name;
    EXPECT_TRUE(is(r.error(), errs::policyRejected())) << c.name;
    EXPECT_EQ(FailureClass(r.error()), "policy") << c.name;
    EXPECT_TRUE(permanentFailure(r.error())) << c.name;
  }
  EXPECT_EQ(fake.h2.dials() + fake.h3.dials(), 0);
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(connects.empty());
}

TEST_F(ConnectFixture, AcceptsTheEdgesOfEachRule) {
  auto listener = [](Context, std::string, std::string) -> asio::awaitable<Result<asio::ip::udp::socket>> {
    co_return fail("unused");
  };
  struct Case {
    const char* name;
    std::function<void(Options&)> change;
    const char* carrier;
  } cases[] = {
      {"empty transport is h2", [](Options&) {}, "h2"},
      {"v2 with one private IPv4 address", [](Options& o) { o.dynamicAddress = true; }, "h2"},
      {"ECH with list and dial address",
       [](Options& o) {
         o.requireECH = true;
         o.echConfigList = Bytes{1};
         o.dialAddress = "192.0.2.1:443";
       },
       "h2"},
      {"IPv6 dial address", [](Options& o) { o.dialAddress = "[2001:db8::1]:443"; }, "h2"},
      {"h3 with a UDP socket factory only",
       [&](Options& o) {
         o.transport = "h3";
         o.dialAddress = "192.0.2.1:443";
         o.listenPacket = listener;
       },
       "h3"},
  };
  for (const auto& c : cases) {
    fake.h2.requests.clear();
    fake.h3.requests.clear();
    connects.clear();
    Options o = baseOptions();
    c.change(o);
    auto r = connect(withCallbacks(o));
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    ASSERT_EQ(connects, std::vector<std::string>{c.carrier}) << c.name;
    (void)(*r)->Close();
  }
}

TEST_F(ConnectFixture, FallsBackToHTTP2OnlyWhenUDPFailedBeforeAuthentication) {
  fake.h3.steps = {Step{.err = wrap(errs::udpUnavailable(), "no reply")}};
  Options o = baseOptions();
  o.transport = "h3-h2";
  o.dialAddress = "192.0.2.1:443";
  auto r = connect(withCallbacks(o));
  ASSERT_TRUE(r) << r.error().text();
  const std::string udp = "UDP path unavailable before authentication: no reply";
  std::vector<CarrierEvent> want{{"h3", "begin", "", ""},
                                 {"h3", "failed", "", udp},
                                 {"h3", "fallback", "", udp},
                                 {"h2", "begin", "", ""},
                                 {"h2", "admitted", "", ""}};
  EXPECT_EQ(events, want);
  EXPECT_EQ(connects, std::vector<std::string>{"h2"});

  // A refusal by the exit over CONNECT-IP is the answer: no HTTP/2 attempt.
  events.clear();
  fake.h3.steps = {Step{.err = responseError(403)}};
  auto refused = connect(withCallbacks(o));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "session policy rejected: admission denied (HTTP 403)");
  EXPECT_EQ(fake.h2.dials(), 1);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].event, "failed");

  // Under plain "h3" even the UDP failure is final.
  events.clear();
  o.transport = "h3";
  o.listenPacket = [](Context, std::string, std::string) -> asio::awaitable<Result<asio::ip::udp::socket>> {
    co_return fail("unused");
  };
  fake.h3.steps = {Step{.err = errs::udpUnavailable()}};
  EXPECT_FALSE(connect(withCallbacks(o)));
  EXPECT_EQ(fake.h2.dials(), 1);
}

TEST_F(ConnectFixture, ConnectIPSessionMakesNoHTTP2Attempt) {
  Options o = baseOptions();
  o.transport = "h3-h2";
  o.dialAddress = "192.0.2.1:443";
  fake.h3.steps = {Step{.tls = true}};
  auto r = connect(withCallbacks(o));
  ASSERT_TRUE(r);
  std::string traceHex;
  for (int i = 0; i < 12; ++i) traceHex += "ab";
  std::vector<CarrierEvent> want{{"h3", "begin", "", ""}, {"h3", "admitted", traceHex, ""}};
  EXPECT_EQ(events, want);
  EXPECT_EQ(fake.h2.dials(), 0);
  EXPECT_EQ(connects, std::vector<std::string>{"h3"});
}

TEST_F(ConnectFixture, CarrierErrorsComeBackUnchangedAndCancellationAsTheContextsError) {
  Error refused = Error::fromErrno(ECONNREFUSED, "dial tcp 192.0.2.1:443");
  fake.h2.steps = {Step{.err = refused}};
  auto r = connect(withCallbacks(baseOptions()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), refused);
  EXPECT_EQ(events.back(), (CarrierEvent{"h2", "failed", "", refused.text()}));

  fake.h3.steps = {Step{.hang = true}};
  Options o = baseOptions();
  o.transport = "h3-h2";
  o.dialAddress = "192.0.2.1:443";
  auto pending = loop.spawn(connectWith(ctx, withCallbacks(o), carriers));
  loop.settle();
  ctx.cancel(Error::make("stop"));
  ASSERT_TRUE(loop.until([&] { return pending->has_value(); }));
  ASSERT_FALSE(**pending);
  EXPECT_EQ((**pending).error(), marlevo::errs::canceled());
  EXPECT_EQ(fake.h2.dials(), 1);
}

// The default CONNECT-IP carrier: a profile it cannot use is a refusal
// before anything is sent; an exit port that nobody serves is a UDP path
// failure, the one "h3-h2" may fall back on.
TEST_F(ConnectFixture, DefaultConnectIPCarrier) {
  auto token = carrier::NewToken();
  ASSERT_TRUE(token);
  // A port that was free a moment ago: the kernel answers port unreachable.
  auto probe = asio::ip::udp::socket(loop.io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string closed = "127.0.0.1:" + std::to_string(probe.local_endpoint().port());
  probe.close();
  struct Case {
    std::string name, token;
    bool permanent, fallback;
  };
  const Case cases[] = {
      {"malformed token", "tok", true, false},
      {"nobody serves the port", *token, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = baseOptions();
    o.transport = "h3";
    o.token = c.token;
    o.dialAddress = closed;
    auto r = loop.spawn(Connect(ctx, o));
    ASSERT_TRUE(loop.until([&] { return r->has_value(); }, 10s));
    ASSERT_FALSE(**r);
    const Error& err = (**r).error();
    EXPECT_EQ(permanentFailure(err), c.permanent) << err.text();
    EXPECT_EQ(is(err, errs::udpUnavailable()), c.fallback) << err.text();
    if (c.permanent) {
      EXPECT_EQ(err.text(), "session policy rejected: invalid CONNECT-IP profile");
    }
  }
}

TEST_F(ConnectFixture, EveryConnectionGoesToTheDialAddress) {
  std::vector<std::string> dialled;
  Options o = baseOptions();
  o.dialAddress = "192.0.2.7:9443";
  o.dialContext = [&](Context, std::string, std::string address) -> asio::awaitable<Result<asio::ip::tcp::socket>> {
    dialled.push_back(address);
    co_return fail("refused");
  };
  ASSERT_TRUE(connect(o));
  ASSERT_EQ(fake.h2.dials(), 1);
  const CarrierRequest& req = fake.h2.requests[0];
  EXPECT_EQ(req.origin, "https://vpn.example.com:8443");
  auto done = loop.spawn([](DialFunc dial, Context c) -> asio::awaitable<Status> {
    auto s = co_await dial(c, "tcp", "vpn.example.com:8443");
    co_return s ? Status{} : fail(s.error());
  }(req.dial, ctx));
  ASSERT_TRUE(loop.until([&] { return done->has_value(); }));
  EXPECT_EQ(dialled, std::vector<std::string>{"192.0.2.7:9443"});
}

TEST_F(ConnectFixture, DynamicAddressWrapsTheSessionAndReportsTheLease) {
  fake.h2.steps = {Step{.lease = carrier::AddressLease{ip("10.200.0.5"), ip("10.200.0.1")}}};
  Options o = baseOptions();
  o.dynamicAddress = true;
  auto r = connect(withCallbacks(o));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(leases, std::vector<IPAddr>{ip("10.200.0.5")});
  ASSERT_NE(fake.h2.requests[0].lease, nullptr);

  // A packet to the leased address reaches the device addressed to the
  // profile's address.
  fake.h2.last()->inject(ipPacket("192.0.2.9", "10.200.0.5", "down"));
  auto got = loop.spawn((*r)->ReadPacket());
  ASSERT_TRUE(loop.until([&] { return got->has_value(); }));
  ASSERT_TRUE(**got);
  auto addrs = packet::Addresses((**got)->bytes());
  EXPECT_EQ(addrs->destination, ip("10.77.0.9"));
  EXPECT_EQ(tagOf((**got)->bytes()), "down");

  // A static session asks for no lease.
  EXPECT_TRUE(connect(baseOptions()));
  EXPECT_EQ(fake.h2.requests[1].lease, nullptr);
}

}  // namespace
}  // namespace marlevo::client
