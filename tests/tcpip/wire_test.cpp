#include "tcpip/wire.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "script.hpp"
#include "tcpip/checksum.hpp"

namespace marlevo::tcpip {
namespace {

using namespace testing;

TEST(Checksum, MatchesTheTextbookAndSplitsAnywhere) {
  // RFC 1071 section 3's example words sum to 0xddf2.
  const Bytes b = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  Checksum whole;
  whole.add(b);
  EXPECT_EQ(whole.value(), std::uint16_t(~0xddf2));
  // The same sum from runs that split words, in any lengths.
  for (std::size_t cut1 = 0; cut1 <= b.size(); ++cut1)
    for (std::size_t cut2 = cut1; cut2 <= b.size(); ++cut2) {
      Checksum c;
      c.add(b.data(), cut1);
      c.add(b.data() + cut1, cut2 - cut1);
      c.add(b.data() + cut2, b.size() - cut2);
      EXPECT_EQ(c.value(), whole.value()) << cut1 << "," << cut2;
    }
  // Copying while summing gives the same sum and the same bytes.
  for (std::size_t off : {0, 1}) {
    Checksum plain, fused;
    plain.add(b.data(), off);
    fused.add(b.data(), off);
    Bytes big(1500 + off);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = std::uint8_t(i * 7 + 3);
    Bytes copy(big.size());
    plain.add(big);
    fused.copyAndAdd(copy.data(), big.data(), big.size());
    EXPECT_EQ(plain.value(), fused.value()) << off;
    EXPECT_EQ(copy, big);
  }
  // An odd run pads with zero.
  Checksum odd;
  odd.add(b.data(), 7);
  Checksum padded;
  Bytes p(b.begin(), b.begin() + 7);
  p.push_back(0);
  padded.add(p);
  EXPECT_EQ(odd.value(), padded.value());
}

TEST(Wire, TCPRoundTripsEveryOption) {
  for (bool v6 : {false, true}) {
    Address a = addr(v6 ? "2001:db8::1" : "192.0.2.1"), b = addr(v6 ? "2001:db8::2" : "192.0.2.2");
    Opts o{.mss = 1400, .ws = 9, .sackPerm = true, .ts = true, .tsVal = 77, .tsEcr = 88};
    auto syn = parseSeg(tcpPacket(a, 1, b, 2, 100, 0, kSYN, 5000, o));
    ASSERT_TRUE(syn);
    EXPECT_EQ(syn->mss, 1400);
    EXPECT_EQ(syn->ws, 9);
    EXPECT_TRUE(syn->sackPerm);
    EXPECT_TRUE(syn->ts);
    EXPECT_EQ(syn->tsVal, 77u);
    EXPECT_EQ(syn->tsEcr, 88u);
    EXPECT_EQ(syn->window, 5000);
    EXPECT_EQ(syn->src, a);
    // Data with three SACK blocks beside timestamps, four without.
    Opts s{.ts = true, .sack = {{10, 20}, {30, 40}, {50, 60}, {70, 80}}};
    auto d = parseSeg(tcpPacket(a, 1, b, 2, 100, 200, kACK | kPSH, 9, s, bytesOf("hello")));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->sack.size(), 3u);
    EXPECT_EQ(d->sack[2], (SackBlock{50, 60}));
    EXPECT_EQ(std::string(d->payload.begin(), d->payload.end()), "hello");
    s.ts = false;
    auto e = parseSeg(tcpPacket(a, 1, b, 2, 100, 200, kACK, 9, s));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->sack.size(), 4u);
  }
}

TEST(Wire, RefusesMalformedPackets) {
  Address a = addr("192.0.2.1"), b = addr("192.0.2.2");
  const Bytes good = tcpPacket(a, 1, b, 2, 1, 2, kACK, 100, {}, bytesOf("data"));
  // Damage, then (when set) a fresh IPv4 header checksum, so that the
  // damage itself is what a case tests.
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    bool fixHeader;
    Malformed ip;
    Malformed tcp;
  };
  const Case cases[] = {
      {"intact", [](Bytes&) {}, false, Malformed::none, Malformed::none},
      {"version 5", [](Bytes& p) { p[0] = 0x55; }, true, Malformed::ipHeader, Malformed::none},
      {"IHL 4", [](Bytes& p) { p[0] = 0x44; }, false, Malformed::ipHeader, Malformed::none},
      {"total beyond bytes", [](Bytes& p) { p[3] += 1; }, true, Malformed::ipHeader, Malformed::none},
      {"total below IHL", [](Bytes& p) { p[2] = 0, p[3] = 19; }, true, Malformed::ipHeader, Malformed::none},
      {"header checksum", [](Bytes& p) { p[8] ^= 1; }, false, Malformed::ipHeader, Malformed::none},
      {"TCP checksum", [](Bytes& p) { p.back() ^= 1; }, false, Malformed::none, Malformed::checksum},
      {"data offset 4", [](Bytes& p) { p[32] = 0x40; }, false, Malformed::none, Malformed::transport},
      {"data offset past end", [](Bytes& p) { p[32] = 0xf0; }, false, Malformed::none, Malformed::transport},
      {"cut in TCP header", [](Bytes& p) { p.resize(30), p[2] = 0, p[3] = 30; }, true, Malformed::none,
       Malformed::transport},
      {"trailing bytes ignored", [](Bytes& p) { p.push_back(0xee); }, false, Malformed::none, Malformed::none},
  };
  for (const Case& c : cases) {
    Bytes p = good;
    c.damage(p);
    if (c.fixHeader) {
      p[10] = p[11] = 0;
      Checksum k;
      k.add(p.data(), 20);
      store16(&p[10], k.value());
    }
    IPPacket ip;
    ASSERT_EQ(parseIP(p, ip), c.ip) << c.name;
    if (c.ip != Malformed::none) continue;
    TCPHeader h;
    EXPECT_EQ(parseTCP(ip, h), c.tcp) << c.name;
  }
  // Options cut short stop the option walk, not the segment.
  Bytes opt = tcpPacket(a, 1, b, 2, 1, 2, kACK, 100, {.mss = 1000});
  opt[41] = 9;  // MSS length beyond the header
  IPPacket ip;
  ASSERT_EQ(parseIP(opt, ip), Malformed::none);
  TCPHeader h;
  // The checksum no longer matches; recompute it for the damaged bytes.
  store16(&opt[36], 0);
  Checksum k;
  k.add(&opt[12], 8);
  k.add16(kProtoTCP);
  k.add16(std::uint16_t(opt.size() - 20));
  k.add(&opt[20], opt.size() - 20);
  store16(&opt[36], k.value());
  ASSERT_EQ(parseIP(opt, ip), Malformed::none);
  EXPECT_EQ(parseTCP(ip, h), Malformed::none);
  EXPECT_EQ(h.mss, 0);
}

TEST(Wire, WalksIPv6ExtensionHeaders) {
  Address a = addr("2001:db8::1"), b = addr("2001:db8::2");
  Bytes tcp = tcpPacket(a, 1, b, 2, 1, 2, kACK, 100);
  // Insert hop-by-hop (8 bytes) and destination options (16 bytes).
  Bytes p(tcp.begin(), tcp.begin() + 40);
  p[6] = 0;
  Bytes hop = {60, 0, 1, 4, 0, 0, 0, 0};
  Bytes dst = {6, 1, 1, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  p.insert(p.end(), hop.begin(), hop.end());
  p.insert(p.end(), dst.begin(), dst.end());
  p.insert(p.end(), tcp.begin() + 40, tcp.end());
  store16(&p[4], std::uint16_t(p.size() - 40));
  IPPacket ip;
  ASSERT_EQ(parseIP(p, ip), Malformed::none);
  EXPECT_EQ(ip.protocol, kProtoTCP);
  EXPECT_EQ(ip.headerSize, 64u);
  TCPHeader h;
  EXPECT_EQ(parseTCP(ip, h), Malformed::none);
  // An extension header cut short.
  Bytes cut(p.begin(), p.begin() + 44);
  store16(&cut[4], 4);
  EXPECT_EQ(parseIP(cut, ip), Malformed::extension);
  // A fragment header with a non-zero offset hides the upper layer.
  Bytes frag(tcp.begin(), tcp.begin() + 40);
  frag[6] = 44;
  Bytes fh = {6, 0, 0, 0x10, 0, 0, 0, 9};
  frag.insert(frag.end(), fh.begin(), fh.end());
  frag.insert(frag.end(), 8, 0);
  store16(&frag[4], 16);
  ASSERT_EQ(parseIP(frag, ip), Malformed::none);
  EXPECT_TRUE(ip.fragment);
  EXPECT_EQ(ip.fragmentOffset, 16u);
  EXPECT_EQ(ip.fragmentID, 9u);
}

TEST(Wire, UDPChecksumRules) {
  Address a4 = addr("192.0.2.1"), b4 = addr("192.0.2.2");
  Address a6 = addr("2001:db8::1"), b6 = addr("2001:db8::2");
  for (auto [a, b] : {std::pair{a4, b4}, std::pair{a6, b6}}) {
    Bytes p(100);
    Bytes payload = bytesOf("query");
    p.resize(writeUDP(p.data(), a, 53, b, 5353, payload, 1));
    IPPacket ip;
    ASSERT_EQ(parseIP(p, ip), Malformed::none);
    UDPHeader u;
    ASSERT_EQ(parseUDP(ip, u), Malformed::none);
    EXPECT_EQ(u.srcPort, 53);
    EXPECT_EQ(std::string(u.payload.begin(), u.payload.end()), "query");
    // A zero checksum is "none" in IPv4 and refused in IPv6.
    std::size_t at = ipHeaderSize(a.family) + 6;
    p[at] = p[at + 1] = 0;
    ASSERT_EQ(parseIP(p, ip), Malformed::none);
    EXPECT_EQ(parseUDP(ip, u), a.family == 4 ? Malformed::none : Malformed::checksum);
  }
}

}  // namespace
}  // namespace marlevo::tcpip
