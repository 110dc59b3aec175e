// Connect and Maintain against the real exit end of the HTTP/2 carrier: the
// tunnel handler behind the HTTPS server over TLS 1.3 on loopback.
#include <gtest/gtest.h>

#include "client/connect.hpp"
#include "client/failure.hpp"
#include "client/maintain.hpp"
#include "support.hpp"
#include "tunnel/exit_fixture.hpp"

namespace marlevo::client {
namespace {

using namespace testing;
using tunnel::testing::Exit;

// An exit session that sends every packet back with source and destination
// swapped (the exit's view of a peer that answers).
carrier::SessionFunc echoSession() {
  return [](Context, std::string, carrier::EndpointPtr s) -> asio::awaitable<Status> {
    for (;;) {
      auto p = co_await s->ReadPacket();
      if (!p) co_return fail(p.error());
      auto bytes = p->bytes();
      auto addrs = packet::Addresses(bytes);
      std::size_t header = std::size_t(bytes[0] & 0x0f) * 4;
      auto back = packet::Datagram(addrs->destination, addrs->source, bytes[9], bytes.subspan(header));
      if (!back) co_return fail(back.error());
      auto st = co_await s->WritePacket(*back);
      if (!st) co_return st;
    }
  };
}

struct CarrierFixture : ::testing::Test {
  Loop loop;
  Context ctx = Context::background().child();
  std::vector<std::string> events;

  void TearDown() override {
    ctx.cancel();
    loop.settle();
  }
  Options options(const Exit& exit) {
    Options o;
    o.origin = exit.origin();
    o.token = tunnel::testing::kToken;
    o.trustPEM = tunnel::testing::PKI::get().ca.leaf().pem();
    o.assigned = {ip("10.77.0.9")};
    o.onCarrier = [this](std::string_view t, std::string_view e, std::string_view trace, Duration, const Error&) {
      events.push_back(std::string(t) + " " + std::string(e) + " " + std::string(trace));
    };
    return o;
  }
  Result<SessionPtr> connect(Options o) {
    auto r = loop.spawn(Connect(ctx, std::move(o)));
    EXPECT_TRUE(loop.until([&] { return r->has_value(); }, 10000ms));
    return r->has_value() ? std::move(**r) : Result<SessionPtr>(fail("timed out"));
  }
  Result<Packet> roundTrip(Session& s, Packet p) {
    auto w = loop.spawn(s.WritePacket(p.bytes()));
    EXPECT_TRUE(loop.until([&] { return w->has_value(); }));
    EXPECT_TRUE(**w);
    auto r = loop.spawn(s.ReadPacket());
    EXPECT_TRUE(loop.until([&] { return r->has_value(); }, 10000ms));
    return r->has_value() ? std::move(**r) : Result<Packet>(fail("timed out"));
  }
};

TEST_F(CarrierFixture, AStaticSessionCarriesPacketsBothWays) {
  Exit exit(echoSession());
  auto s = connect(options(exit));
  ASSERT_TRUE(s) << s.error().text();
  for (std::size_t pad : {0, 100, 1200}) {
    auto back = roundTrip(**s, ipPacket("10.77.0.9", "192.0.2.80", "ping", pad));
    ASSERT_TRUE(back) << back.error().text();
    auto addrs = packet::Addresses(back->bytes());
    EXPECT_EQ(addrs->destination, ip("10.77.0.9"));
    EXPECT_EQ(tagOf(back->bytes()), "ping");
  }
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], "h2 begin ");
  // The trace identifier of the TLS session: 24 hex digits.
  ASSERT_TRUE(events[1].starts_with("h2 admitted "));
  std::string trace = events[1].substr(12);
  EXPECT_EQ(trace.size(), 24u);
  EXPECT_EQ(trace.find_first_not_of("0123456789abcdef"), std::string::npos);
  (void)(*s)->Close();
}

TEST_F(CarrierFixture, ALeasedSessionIsTranslatedToTheProfileAddress) {
  Exit exit(echoSession(), true);  // leases 10.77.0.9 with gateway 10.77.0.1
  std::vector<IPAddr> leases;
  Options o = options(exit);
  o.dynamicAddress = true;
  o.assigned = {ip("10.88.0.5")};
  o.onLease = [&](const IPAddr& a) { leases.push_back(a); };
  auto s = connect(o);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(leases, std::vector<IPAddr>{ip("10.77.0.9")});
  auto back = roundTrip(**s, ipPacket("10.88.0.5", "192.0.2.80", "leased"));
  ASSERT_TRUE(back) << back.error().text();
  auto addrs = packet::Addresses(back->bytes());
  EXPECT_EQ(addrs->source, ip("192.0.2.80"));
  EXPECT_EQ(addrs->destination, ip("10.88.0.5"));
  // The profile's gateway stands for the exit's.
  back = roundTrip(**s, ipPacket("10.88.0.5", "10.88.0.1", "gateway"));
  ASSERT_TRUE(back);
  EXPECT_EQ(packet::Addresses(back->bytes())->source, ip("10.88.0.1"));
  (void)(*s)->Close();
}

TEST_F(CarrierFixture, RefusalsAreClassifiedAsTheSupervisorNeedsThem) {
  Exit exit(echoSession());
  exit.admitter->refuse = carrier::errs::credentialRejected();
  auto refused = connect(options(exit));
  ASSERT_FALSE(refused);
  EXPECT_EQ(FailureClass(refused.error()), "admission");
  EXPECT_TRUE(permanentFailure(refused.error()));
  EXPECT_FALSE(CanTryNext(refused.error()));

  exit.admitter->refuse = carrier::errs::peerBusy();
  auto busy = connect(options(exit));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(), "exit temporarily unavailable (HTTP 409)");
  EXPECT_TRUE(IsSessionLimit(busy.error()));
  EXPECT_FALSE(permanentFailure(busy.error()));

  // The dial address takes the connection to the exit whatever the origin
  // names; TLS still checks the origin's name.
  exit.admitter->refuse = {};
  Options pinned = options(exit);
  pinned.origin = "https://exit.invalid:" + std::to_string(exit.port());
  pinned.dialAddress = "127.0.0.1:" + std::to_string(exit.port());
  auto wrongName = connect(pinned);
  ASSERT_FALSE(wrongName);
  EXPECT_EQ(FailureClass(wrongName.error()), "certificate") << wrongName.error().text();

  Options refusedPort = options(exit);
  refusedPort.dialAddress = "127.0.0.1:1";
  auto down = connect(refusedPort);
  ASSERT_FALSE(down);
  EXPECT_EQ(FailureClass(down.error()), "connection") << down.error().text();
  EXPECT_TRUE(CanTryNext(down.error()));
}

TEST_F(CarrierFixture, MaintainKeepsADeviceOnline) {
  Exit exit(echoSession());
  auto device = std::make_shared<PipeEndpoint>();
  std::vector<std::string> states;
  RecoveryOptions r;
  r.onState = [&](RecoveryState s, const Error&) { states.emplace_back(s); };
  auto done = loop.spawn(Maintain(ctx, device, options(exit), r));
  ASSERT_TRUE(loop.until([&] { return !states.empty() && states.back() == "online"; }, 10000ms));
  device->inject(ipPacket("10.77.0.9", "192.0.2.80", "through"));
  ASSERT_TRUE(loop.until([&] { return device->written() == 1; }, 10000ms));
  EXPECT_EQ(tagOf(device->tryTake()->bytes()), "through");
  ctx.cancel();
  ASSERT_TRUE(loop.until([&] { return done->has_value(); }, 10000ms));
  EXPECT_EQ(states, (std::vector<std::string>{"dialing", "online"}));
}

}  // namespace
}  // namespace marlevo::client
