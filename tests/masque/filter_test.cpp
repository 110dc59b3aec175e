// Per-packet rules: which packets pass each direction, the IPv4 header
// check on receipt, and the hop a forwarded packet takes.
#include <gtest/gtest.h>

#include "masque/filter.hpp"
#include "packet/packet.hpp"

namespace marlevo::masque {
namespace {

IPAddr ip(std::string_view text) {
  auto a = IPAddr::parse(text);
  EXPECT_TRUE(a) << text;
  return a ? *a : IPAddr{};
}

Bytes udp(const IPAddr& src, const IPAddr& dst, std::size_t payload = 12) {
  auto p = packet::Datagram(src, dst, 17, Bytes(payload, 0x5a));
  EXPECT_TRUE(p) << p.error().text();
  return p ? *p : Bytes{};
}

void setIPv4Checksum(Bytes& p) {
  std::size_t ihl = std::size_t(p[0] & 0x0f) * 4;
  p[10] = p[11] = 0;
  std::uint16_t sum = packet::InternetChecksum(std::span(p).first(ihl));
  p[10] = std::uint8_t(sum >> 8);
  p[11] = std::uint8_t(sum);
}

Bytes withTTL(Bytes p, std::uint8_t ttl) {
  p[8] = ttl;
  setIPv4Checksum(p);
  return p;
}

TEST(Allowed, BothAddressesGlobalAndTheOwnOneInTheProfile) {
  Profile p = newProfile({ip("10.0.0.2"), ip("2001:db8::2")});
  std::array<std::uint8_t, 16> mapped{};
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 192;
  mapped[14] = 2;
  mapped[15] = 1;
  const IPAddr own4 = ip("10.0.0.2"), own6 = ip("2001:db8::2"), far4 = ip("192.0.2.1"), far6 = ip("2001:db8::99");
  Bytes cut = udp(own4, far4);
  cut.pop_back();
  struct Case {
    const char* name;
    Bytes packet;
    bool sending, receiving;
  };
  const Case cases[] = {
      {"from own IPv4", udp(own4, far4), true, false},
      {"to own IPv4", udp(far4, own4), false, true},
      {"from own IPv6", udp(own6, far6), true, false},
      {"to own IPv6", udp(far6, own6), false, true},
      {"between own addresses", udp(own4, own4), true, true},
      {"foreign source and destination", udp(ip("10.0.0.3"), far4), false, false},
      {"to loopback", udp(own4, ip("127.0.0.1")), false, false},
      {"to multicast", udp(own4, ip("224.0.0.251")), false, false},
      {"to broadcast", udp(own4, ip("255.255.255.255")), false, false},
      {"to link-local", udp(own4, ip("169.254.0.1")), false, false},
      {"from unspecified", udp(ip("0.0.0.0"), own4), false, false},
      {"to IPv6 multicast", udp(own6, ip("ff02::1")), false, false},
      {"from IPv6 link-local", udp(ip("fe80::1"), own6), false, false},
      {"to IPv4-mapped", udp(own6, IPAddr::v6(mapped)), false, false},
      {"from IPv4-mapped", udp(IPAddr::v6(mapped), own6), false, false},
      {"cut short", cut, false, false},
      {"empty", {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(allowed(p, c.packet, Side::sending), c.sending);
    EXPECT_EQ(allowed(p, c.packet, Side::receiving), c.receiving);
  }
}

TEST(HeaderChecksum, CoversTheIPv4HeaderOnly) {
  Bytes good = udp(ip("10.0.0.2"), ip("192.0.2.1"));
  EXPECT_TRUE(headerChecksum(good));
  Bytes payload = good;
  payload.back() ^= 0xff;
  EXPECT_TRUE(headerChecksum(payload));
  for (std::size_t i : {std::size_t(4), std::size_t(10), std::size_t(11), std::size_t(19)}) {
    Bytes bad = good;
    bad[i] ^= 0x10;
    EXPECT_FALSE(headerChecksum(bad)) << i;
  }
  Bytes cut = good;
  cut.pop_back();
  EXPECT_FALSE(headerChecksum(cut));
  EXPECT_FALSE(headerChecksum(udp(ip("2001:db8::2"), ip("2001:db8::1"))));
}

TEST(Forward, IPv4TTL) {
  const Bytes base = udp(ip("10.0.0.2"), ip("192.0.2.1"));
  const std::pair<std::uint8_t, bool> cases[] = {{64, true}, {2, true}, {255, true}, {1, false}, {0, false}};
  for (auto [ttl, sent] : cases) {
    SCOPED_TRACE(int(ttl));
    const Bytes before = withTTL(base, ttl);
    Bytes p = before;
    EXPECT_EQ(forward(p), sent);
    if (!sent) {
      EXPECT_EQ(p, before);
      continue;
    }
    EXPECT_EQ(p[8], ttl - 1);
    EXPECT_TRUE(headerChecksum(p));
    // Only the TTL and the checksum changed.
    for (std::size_t i = 0; i < p.size(); ++i) {
      if (i != 8 && i != 10 && i != 11) { EXPECT_EQ(p[i], before[i]) << i; }
    }
  }
}

TEST(Forward, IPv4ChecksumCoversOptions) {
  Bytes p = udp(ip("10.0.0.2"), ip("192.0.2.1"));
  const Bytes options{0x94, 0x04, 0x00, 0x00};  // router alert
  p.insert(p.begin() + 20, options.begin(), options.end());
  p[0] = 0x46;
  p[3] = std::uint8_t(p.size());
  setIPv4Checksum(p);
  ASSERT_TRUE(headerChecksum(p));
  ASSERT_TRUE(forward(p));
  EXPECT_EQ(p[8], 63);
  EXPECT_TRUE(headerChecksum(p));
}

TEST(Forward, IPv6HopLimit) {
  const Bytes base = udp(ip("2001:db8::2"), ip("2001:db8::1"));
  const std::pair<std::uint8_t, bool> cases[] = {{64, true}, {2, true}, {1, false}, {0, false}};
  for (auto [hops, sent] : cases) {
    SCOPED_TRACE(int(hops));
    Bytes before = base;
    before[7] = hops;
    Bytes p = before;
    EXPECT_EQ(forward(p), sent);
    if (sent) before[7] = std::uint8_t(hops - 1);
    EXPECT_EQ(p, before);
  }
}

TEST(Forward, RefusesWhatIsNotAnIPHeader) {
  Bytes empty;
  EXPECT_FALSE(forward(empty));
  Bytes shortV4{0x45, 0, 0, 20, 0, 0, 0, 0, 64};
  EXPECT_FALSE(forward(shortV4));
  Bytes shortV6(39, 0);
  shortV6[0] = 0x60;
  shortV6[7] = 64;
  EXPECT_FALSE(forward(shortV6));
  Bytes v5(40, 0);
  v5[0] = 0x50;
  EXPECT_FALSE(forward(v5));
}

}  // namespace
}  // namespace marlevo::masque
