#include "client/leased_session.hpp"

#include <gtest/gtest.h>

#include "packet/fixtures.hpp"
#include "support.hpp"

namespace marlevo::client {
namespace {

using namespace testing;
using packet::testing::A4;
using packet::testing::ipv4;
using packet::testing::kTCP;
using packet::testing::kUDP;
using packet::testing::tcp;
using packet::testing::text;
using packet::testing::udp;

// The profile's view and the exit's lease; the fixtures build each packet in
// both, with checksums computed from scratch.
const A4 kLocal{10, 77, 0, 9}, kLocalGW{10, 77, 0, 1};
const A4 kWire{10, 200, 0, 5}, kWireGW{10, 200, 0, 1};
const A4 kServer{192, 0, 2, 80};

IPAddr v4(const A4& a) { return IPAddr::v4(a); }

struct LeasedFixture : ::testing::Test {
  Loop loop;
  std::shared_ptr<PipeEndpoint> inner = std::make_shared<PipeEndpoint>();
  leasedSession session{inner, {v4(kLocal), v4(kLocalGW)}, {v4(kWire), v4(kWireGW)}};

  Status write(std::span<const std::uint8_t> p) {
    auto r = loop.spawn(session.WritePacket(p));
    EXPECT_TRUE(loop.until([&] { return r->has_value(); }));
    return **r;
  }
  Result<Packet> read() {
    auto r = loop.spawn(session.ReadPacket());
    EXPECT_TRUE(loop.until([&] { return r->has_value(); }));
    return std::move(**r);
  }
  static std::vector<std::uint8_t> bytes(const Packet& p) { return {p.bytes().begin(), p.bytes().end()}; }
};

TEST_F(LeasedFixture, UplinkSendsATranslatedCopy) {
  struct Case {
    const char* name;
    packet::testing::Bytes local, wire;
  } cases[] = {
      {"tcp to a server", ipv4(kLocal, kServer, kTCP, tcp(kLocal, kServer, text("GET /"))),
       ipv4(kWire, kServer, kTCP, tcp(kWire, kServer, text("GET /")))},
      {"udp to the gateway", ipv4(kLocal, kLocalGW, kUDP, udp(kLocal, kLocalGW, text("dns"))),
       ipv4(kWire, kWireGW, kUDP, udp(kWire, kWireGW, text("dns")))},
  };
  for (const auto& c : cases) {
    auto original = c.local;
    ASSERT_TRUE(write(original)) << c.name;
    EXPECT_EQ(original, c.local) << c.name << ": the caller's buffer changed";
    auto sent = inner->tryTake();
    ASSERT_TRUE(sent) << c.name;
    EXPECT_EQ(bytes(*sent), c.wire) << c.name;
  }
}

TEST_F(LeasedFixture, UplinkDropsWhatTheTranslationRefusesAndRefusesOversizedPackets) {
  const A4 stranger{10, 77, 0, 7};
  EXPECT_TRUE(write(ipv4(stranger, kServer, kUDP, udp(stranger, kServer, text("x")))));
  EXPECT_TRUE(write(ipPacket("fd00::9", "2001:db8::1").bytes()));
  EXPECT_EQ(inner->written(), 0u);

  std::vector<std::uint8_t> huge(65536, 0x45);
  auto st = write(huge);
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), carrier::errs::packetTooBig()));
}

TEST_F(LeasedFixture, DownlinkTranslatesInPlaceAndSkipsRefusedPackets) {
  const A4 other{10, 200, 0, 6};
  inner->inject(Packet::copyOf(ipv4(kServer, other, kUDP, udp(kServer, other, text("not ours")))));
  inner->inject(Packet::copyOf(ipv4(kServer, kWire, kTCP, tcp(kServer, kWire, text("200 OK")))));
  inner->inject(Packet::copyOf(ipv4(kWireGW, kWire, kUDP, udp(kWireGW, kWire, text("answer")))));

  auto first = read();
  ASSERT_TRUE(first);
  EXPECT_EQ(bytes(*first), ipv4(kServer, kLocal, kTCP, tcp(kServer, kLocal, text("200 OK"))));
  auto second = read();
  ASSERT_TRUE(second);
  EXPECT_EQ(bytes(*second), ipv4(kLocalGW, kLocal, kUDP, udp(kLocalGW, kLocal, text("answer"))));

  // The inner session's end is the session's end.
  (void)session.Close();
  auto end = read();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), marlevo::errs::closed());
}

}  // namespace
}  // namespace marlevo::client
