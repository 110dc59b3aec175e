/*
 * Pins how the packet library judges, reads and builds IP packets. Two local builders make headers
 * whose length fields can disagree with the buffer, and those feed the WellFormed and Addresses
 * checks. InternetChecksum is compared with fixed numbers. Datagram is then compared byte for byte
 * with hand-written packets, and its output goes back through WellFormed or Addresses, so building
 * and parsing are held to the same rules. DatagramInto is tested for staying inside the caller's
 * buffer. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "packet/fixtures.hpp"
#include "packet/packet.hpp"

namespace marlevo::packet {
namespace {

using namespace testing;

// `first` holds the version in its high four bits and the header length in 4-byte words in its low
// four. `total` is stored as given, so a case can make it differ from `size`. `size` must be at
// least 20, since the address bytes are written without a check. The header checksum stays zero.
Bytes v4Header(std::uint8_t first, std::uint16_t total, std::size_t size) {
  Bytes p(size, 0);
  p[0] = first;
  put16(p, 2, total);
  p[12] = 192, p[13] = 0, p[14] = 2, p[15] = 1;
  p[16] = 198, p[17] = 51, p[18] = 100, p[19] = 7;
  return p;
}

// Works on at least 40 bytes so the address writes stay in range, then cuts to `size`. That is how
// the 39-byte case gets an otherwise normal header.
Bytes v6Header(std::uint8_t first, std::uint16_t payload, std::size_t size) {
  Bytes p(std::max<std::size_t>(size, 40), 0);
  p[0] = first;
  put16(p, 4, payload);
  p[8] = 0x20, p[9] = 0x01, p[10] = 0x0d, p[11] = 0xb8, p[23] = 1;
  p[24] = 0x20, p[25] = 0x01, p[26] = 0x0d, p[27] = 0xb8, p[39] = 2;
  p.resize(size);
  return p;
}

// `name` also becomes the gtest case name, so it must be unique and hold only letters, digits or
// underscores. PrintTo makes a failure show that name.
struct WellFormedCase {
  const char* name;
  Bytes pkt;
  bool ok;
  friend void PrintTo(const WellFormedCase& c, std::ostream* os) { *os << c.name; }
};

class AddressesTest : public ::testing::TestWithParam<WellFormedCase> {};

TEST_P(AddressesTest, Judges) {
  const auto& c = GetParam();
  EXPECT_EQ(WellFormed(c.pkt), c.ok);
  // Addresses must give a result exactly when WellFormed accepts the packet, so both share one
  // expected value.
  EXPECT_EQ(Addresses(c.pkt).has_value(), c.ok);
}

// Most refusals break one rule. 0x4f claims 15 words, or 60 bytes, so it fits a 60-byte packet but
// not a 40-byte one. In Over65535 the length field agrees with the buffer (40 + 65496 = 65536),
// which leaves size as the reason to refuse. In IPv6 the low bits of the first byte are not a
// header length, so 0x6f passes.
INSTANTIATE_TEST_SUITE_P(
    Packets, AddressesTest,
    ::testing::Values(WellFormedCase{"MinimalIPv4", v4Header(0x45, 20, 20), true},
                      WellFormedCase{"TotalLengthOneMore", v4Header(0x45, 21, 20), false},
                      WellFormedCase{"TotalLengthOneLess", v4Header(0x45, 20, 21), false},
                      WellFormedCase{"HeaderLength16", v4Header(0x44, 20, 20), false},
                      WellFormedCase{"HeaderLengthFillsPacket", v4Header(0x4f, 60, 60), true},
                      WellFormedCase{"HeaderLengthBeyondPacket", v4Header(0x4f, 40, 40), false},
                      WellFormedCase{"Under20Bytes", Bytes{0x45, 0, 0, 19}, false},
                      WellFormedCase{"Empty", Bytes{}, false},
                      WellFormedCase{"LargestIPv4", v4Header(0x45, 65535, 65535), true},
                      WellFormedCase{"Over65535", v6Header(0x60, 65496, 65536), false},
                      WellFormedCase{"MinimalIPv6", v6Header(0x60, 0, 40), true},
                      WellFormedCase{"IPv6TrafficClassBits", v6Header(0x6f, 8, 48), true},
                      WellFormedCase{"IPv6PayloadMismatch", v6Header(0x60, 9, 48), false},
                      WellFormedCase{"IPv6Under40", v6Header(0x60, 0, 39), false},
                      WellFormedCase{"Version5", v4Header(0x55, 20, 20), false},
                      WellFormedCase{"Version0", Bytes(20, 0), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Addresses, ReturnsSourceAndDestination) {
  // The header checksum here is zero and does not match, so this also requires Addresses to accept
  // a packet without verifying it.
  auto a = Addresses(v4Header(0x45, 20, 20));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->source, IPAddr::v4(192, 0, 2, 1));
  EXPECT_EQ(a->destination, IPAddr::v4(198, 51, 100, 7));

  auto b = Addresses(v6Header(0x60, 0, 40));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->source, IPAddr::parse("2001:db8::1").value());
  EXPECT_EQ(b->destination, IPAddr::parse("2001:db8::2").value());

  // An IPv4-mapped address inside an IPv6 packet stays IPv6, so it never
  // matches an IPv4 owner.
  Bytes mapped = v6Header(0x60, 0, 40);
  // Clears the old destination first; bytes 34 to 39 then spell ::ffff:10.0.0.1.
  std::fill(mapped.begin() + 24, mapped.begin() + 40, 0);
  mapped[34] = mapped[35] = 0xff;
  mapped[36] = 10, mapped[39] = 1;
  auto m = Addresses(mapped);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->destination.is6());
  EXPECT_EQ(m->destination.toString(), "::ffff:10.0.0.1");
}

TEST(InternetChecksum, KnownValues) {
  // The worked example of RFC 1071: sum 0xddf2.
  Bytes d{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  // The words add up to 0x2ddf0, the carry folds in to give 0xddf2, and the complement is 0x220d.
  EXPECT_EQ(InternetChecksum(d), 0x220d);
  // An odd last byte counts as the high byte of a padded word.
  EXPECT_EQ(InternetChecksum(Bytes{0x01}), 0xfeff);
  // No data sums to zero, whose complement is 0xffff.
  EXPECT_EQ(InternetChecksum(Bytes{}), 0xffff);
  // A partial sum carries a pseudo-header.
  EXPECT_EQ(InternetChecksum(Bytes{0x00, 0x01}, 0xfffe), 0x0000);
}

TEST(Datagram, IPv4HeaderExactly) {
  Bytes payload{0xde, 0xad, 0xbe, 0xef};
  auto p = Datagram(IPAddr::v4(10, 77, 0, 1), IPAddr::v4(10, 77, 0, 9), 17, payload);
  ASSERT_TRUE(p) << p.error().text();
  Bytes want{0x45, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00, 0x00, 0x40, 0x11, 0x00, 0x00,
             10,   77,   0,    1,    10,   77,   0,    9,    0xde, 0xad, 0xbe, 0xef};
  // Must run while bytes 10 and 11 are still zero, and covers the 20 header bytes without the
  // payload.
  put16(want, 10, std::uint16_t(~onesSum(std::span(want).first(20))));
  EXPECT_EQ(*p, want);
  EXPECT_TRUE(headerValid(*p));
  auto a = Addresses(*p);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->source, IPAddr::v4(10, 77, 0, 1));
}

TEST(Datagram, IPv6HeaderExactly) {
  auto src = IPAddr::parse("fe80::1%tun0").value(), dst = IPAddr::parse("2001:db8::2").value();
  auto p = Datagram(src, dst, 58, Bytes{1, 2, 3});
  ASSERT_TRUE(p) << p.error().text();
  Bytes want(43, 0);
  want[0] = 0x60, want[5] = 3, want[6] = 58, want[7] = 64;
  want[8] = 0xfe, want[9] = 0x80, want[23] = 1;  // the zone is not on the wire
  want[24] = 0x20, want[25] = 0x01, want[26] = 0x0d, want[27] = 0xb8, want[39] = 2;
  want[40] = 1, want[41] = 2, want[42] = 3;
  EXPECT_EQ(*p, want);
  EXPECT_TRUE(WellFormed(*p));
}

TEST(Datagram, LargestPayloadsStillWellFormed) {
  auto v4 = Datagram(IPAddr::v4(10, 0, 0, 1), IPAddr::v4(10, 0, 0, 2), 17, Bytes(kMaxIPv4Payload));
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->size(), 65535u);
  EXPECT_TRUE(WellFormed(*v4));
  auto six = IPAddr::parse("2001:db8::1").value();
  auto v6 = Datagram(six, six, 17, Bytes(kMaxIPv6Payload));
  ASSERT_TRUE(v6);
  // WellFormed is not asked here: with the 40-byte header the packet is 65575 bytes, above the
  // size the Over65535 case expects to be refused.
  EXPECT_EQ(get16(*v6, 4), 65535);
}

TEST(Datagram, Refusals) {
  auto four = IPAddr::v4(10, 0, 0, 1), six = IPAddr::parse("2001:db8::1").value();
  auto mapped = IPAddr::parse("::ffff:10.0.0.2").value();
  struct {
    const char* name;
    IPAddr src, dst;
    std::size_t payload;
    const Error& want;
  } cases[] = {
      {"MixedFamilies", four, six, 4, errs::datagramAddresses()},
      {"IPv4ToMapped", four, mapped, 4, errs::datagramAddresses()},
      {"InvalidSource", IPAddr(), four, 4, errs::datagramAddresses()},
      {"InvalidBoth", IPAddr(), IPAddr(), 4, errs::datagramAddresses()},
      {"IPv4PayloadOverflowsLength", four, four, kMaxIPv4Payload + 1, errs::datagramTooLarge()},
      {"IPv6PayloadOverflowsLength", six, six, kMaxIPv6Payload + 1, errs::datagramTooLarge()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The parentheses matter: they give `payload` zero bytes, where braces would make a one-byte
    // vector.
    auto p = Datagram(c.src, c.dst, 17, Bytes(c.payload));
    ASSERT_FALSE(p);
    EXPECT_TRUE(is(p.error(), c.want)) << p.error().text();
  }
  EXPECT_EQ(errs::datagramAddresses().text(), "datagram needs two IPv4 or two IPv6 addresses");
  EXPECT_EQ(errs::datagramTooLarge().text(), "datagram payload too large");
}

TEST(DatagramInto, WritesIntoCallerBuffer) {
  std::array<std::uint8_t, 64> buf{};
  // A nonzero fill makes a stray zero written past the packet visible.
  buf.fill(0xaa);
  auto n = DatagramInto(buf, IPAddr::v4(10, 0, 0, 1), IPAddr::v4(10, 0, 0, 2), 1, Bytes{8, 0, 0, 0});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 24u);
  EXPECT_TRUE(WellFormed(std::span(buf).first(*n)));
  EXPECT_EQ(buf[24], 0xaa);  // nothing written past the packet

  // One byte less than the 24 needed. The 0x55 fill differs from 0x45, the first byte of a plain
  // IPv4 header, so a header written before the size check would show.
  std::array<std::uint8_t, 23> small{};
  small.fill(0x55);
  auto m = DatagramInto(small, IPAddr::v4(10, 0, 0, 1), IPAddr::v4(10, 0, 0, 2), 1, Bytes{8, 0, 0, 0});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "datagram buffer too small");
  EXPECT_EQ(small[0], 0x55);  // unchanged on failure
}

}  // namespace
}  // namespace marlevo::packet
