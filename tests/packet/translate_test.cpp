#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "packet/fixtures.hpp"
#include "packet/packet.hpp"

namespace marlevo::packet {
namespace {

using namespace testing;

// One view of the tunnel addresses as the fixtures see them.
struct View {
  A4 host;
  A4 gw;
};

const View kLocal{{10, 0, 0, 2}, {10, 0, 0, 1}};    // profile
const View kWire{{10, 77, 0, 9}, {10, 77, 0, 1}};   // lease
const A4 kServer{93, 184, 216, 34};
const A4 kRouter{198, 51, 100, 1};
const A4 kStranger{10, 0, 0, 99};

IPv4Endpoints endpoints(const View& v, bool gateway = true) {
  return {IPAddr::v4(v.host), gateway ? IPAddr::v4(v.gw) : IPAddr()};
}

using Builder = std::function<Bytes(const View&)>;

// ---- Packets, each built in a given view --------------------------------

Bytes tcpToServer(const View& v) {
  return ipv4(v.host, kServer, kTCP, tcp(v.host, kServer, text("GET / HTTP/1.1\r\n")));
}
Bytes tcpFromServer(const View& v) {
  return ipv4(kServer, v.host, kTCP, tcp(kServer, v.host, text("HTTP/1.1 200 OK\r\n")));
}
Bytes udpToGateway(const View& v) { return ipv4(v.host, v.gw, kUDP, udp(v.host, v.gw, text("dns query"))); }
Bytes udpFromGateway(const View& v) { return ipv4(v.gw, v.host, kUDP, udp(v.gw, v.host, text("dns answer!"))); }
Bytes udpNoChecksum(const View& v) {
  return ipv4(v.host, kServer, kUDP, udp(v.host, kServer, text("no sum"), false));
}
Bytes tcpWithOptions(const View& v) {
  return ipv4(v.host, kServer, kTCP, tcp(v.host, kServer, text("opts")), 0, 2);
}
Bytes udpLite(const View& v) {
  return ipv4(v.host, kServer, kUDPLite, checksumAt6(v.host, kServer, kUDPLite, text("lite")));
}
Bytes dccp(const View& v) {
  return ipv4(v.host, kServer, kDCCP, checksumAt6(v.host, kServer, kDCCP, text("dccp payload")));
}
Bytes greToServer(const View& v) { return ipv4(v.host, kServer, kGRE, text("\x00\x00\x08\x00opaque")); }
Bytes echoRequest(const View& v) {
  return ipv4(v.host, kServer, kICMP, icmp(8, 0, {0x12, 0x34, 0, 1}, text("ping data")));
}
Bytes echoReply(const View& v) {
  return ipv4(kServer, v.host, kICMP, icmp(0, 0, {0x12, 0x34, 0, 1}, text("ping data")));
}

// The datagram we sent, as a router quotes it back: its header and the
// first `transportBytes` of its transport part.
Bytes quoteOf(const Bytes& sent, std::size_t transportBytes) { return prefix(sent, 20 + transportBytes); }

Bytes udpSent(const View& v, const A4& dst) { return ipv4(v.host, dst, kUDP, udp(v.host, dst, text("probe data"))); }

Bytes portUnreachable(const View& v) {
  return ipv4(kRouter, v.host, kICMP, icmp(3, 3, {0, 0, 0, 0}, quoteOf(udpSent(v, kServer), 8)));
}
Bytes portUnreachableLongQuote(const View& v) {
  // Linux quotes as much as fits; here the whole datagram.
  return ipv4(kRouter, v.host, kICMP, icmp(3, 3, {0, 0, 0, 0}, udpSent(v, kServer)));
}
Bytes unreachableFromGateway(const View& v) {
  return ipv4(v.gw, v.host, kICMP, icmp(3, 1, {0, 0, 0, 0}, quoteOf(udpSent(v, v.gw), 8)));
}
Bytes timeExceededTCP(const View& v) {
  return ipv4(kRouter, v.host, kICMP, icmp(11, 0, {0, 0, 0, 0}, quoteOf(tcpToServer(v), 8)));
}
Bytes timeExceededTCPWhole(const View& v) {
  return ipv4(kRouter, v.host, kICMP, icmp(11, 0, {0, 0, 0, 0}, tcpToServer(v)));
}
Bytes redirect(const View& v) {
  return ipv4(v.gw, v.host, kICMP, icmp(5, 1, v.gw, quoteOf(tcpToServer(v), 8)));
}
Bytes parameterProblem(const View& v) {
  return ipv4(kRouter, v.host, kICMP, icmp(12, 0, {20, 0, 0, 0}, quoteOf(tcpToServer(v), 8)));
}
// Traceroute with ICMP: the quote is our echo request, whose own checksum
// does not cover addresses.
Bytes timeExceededEcho(const View& v) {
  return ipv4(kRouter, v.host, kICMP, icmp(11, 0, {0, 0, 0, 0}, echoRequest(v)));
}
// We tell a server its datagram to us found no listener.
Bytes outboundUnreachable(const View& v) {
  Bytes theirs = ipv4(kServer, v.host, kUDP, udp(kServer, v.host, text("hello?")));
  return ipv4(v.host, kServer, kICMP, icmp(3, 3, {0, 0, 0, 0}, theirs));
}
// The first fragment of a large ICMP error: the quote must reach the quoted
// transport checksum.
Bytes fragmentedUnreachable(const View& v) {
  return ipv4(kRouter, v.host, kICMP, icmp(3, 3, {0, 0, 0, 0}, quoteOf(tcpToServer(v), 24)), 0x2000);
}
// A later fragment of an ICMP error: only the IP header changes.
Bytes laterICMPFragment(const View& v) { return ipv4(kRouter, v.host, kICMP, text("more quote bytes"), 0x0002); }

struct Case {
  const char* name;
  Builder build;
  Direction dir;
  // The expected packet is build(want) when the translation succeeds.
  View want;
  IPv4Endpoints from, to;
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

const View kWireHostLocalGw{kWire.host, kLocal.gw};
const View kLocalHostWireGw{kLocal.host, kWire.gw};

class TranslateOK : public ::testing::TestWithParam<Case> {};

TEST_P(TranslateOK, MatchesPacketBuiltInTargetView) {
  const Case& c = GetParam();
  const View& start = c.dir == Direction::outbound ? kLocal : kWire;
  Bytes pkt = c.build(start);
  Bytes want = c.build(c.want);
  ASSERT_TRUE(TranslateIPv4(pkt, c.from, c.to, c.dir));
  // `want` has every checksum recomputed from scratch for the new addresses.
  EXPECT_EQ(pkt, want);
  EXPECT_TRUE(headerValid(pkt));
}

const IPv4Endpoints kL = endpoints(kLocal), kW = endpoints(kWire);
const auto out = Direction::outbound, in = Direction::inbound;

INSTANTIATE_TEST_SUITE_P(
    Packets, TranslateOK,
    ::testing::Values(
        Case{"TCPToServer", tcpToServer, out, kWire, kL, kW},
        Case{"TCPFromServer", tcpFromServer, in, kLocal, kW, kL},
        Case{"UDPToGateway", udpToGateway, out, kWire, kL, kW},
        Case{"UDPFromGateway", udpFromGateway, in, kLocal, kW, kL},
        Case{"GatewayUnsetInTo", udpToGateway, out, kWireHostLocalGw, kL, endpoints(kWire, false)},
        Case{"GatewayUnsetInFrom", udpToGateway, out, kWireHostLocalGw, endpoints(kLocal, false), kW},
        Case{"UDPZeroChecksumStaysZero", udpNoChecksum, out, kWire, kL, kW},
        Case{"IPOptions", tcpWithOptions, out, kWire, kL, kW},
        Case{"UDPLite", udpLite, out, kWire, kL, kW},
        Case{"DCCP", dccp, out, kWire, kL, kW},
        Case{"OtherProtocolHeaderOnly", greToServer, out, kWire, kL, kW},
        Case{"EchoRequest", echoRequest, out, kWire, kL, kW},
        Case{"EchoReplyHeaderOnly", echoReply, in, kLocal, kW, kL},
        Case{"PortUnreachableQuotingUDP", portUnreachable, in, kLocal, kW, kL},
        Case{"PortUnreachableWholeQuote", portUnreachableLongQuote, in, kLocal, kW, kL},
        Case{"UnreachableFromGateway", unreachableFromGateway, in, kLocal, kW, kL},
        Case{"TimeExceededShortTCPQuote", timeExceededTCP, in, kLocal, kW, kL},
        Case{"TimeExceededWholeTCPQuote", timeExceededTCPWhole, in, kLocal, kW, kL},
        Case{"TimeExceededQuotingEcho", timeExceededEcho, in, kLocal, kW, kL},
        Case{"RedirectGatewayField", redirect, in, kLocal, kW, kL},
        Case{"RedirectGatewayUnset", redirect, in, kLocalHostWireGw, kW, endpoints(kLocal, false)},
        Case{"ParameterProblem", parameterProblem, in, kLocal, kW, kL},
        Case{"OutboundUnreachable", outboundUnreachable, out, kWire, kL, kW},
        Case{"FragmentedUnreachable", fragmentedUnreachable, in, kLocal, kW, kL},
        Case{"LaterICMPFragment", laterICMPFragment, in, kLocal, kW, kL}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Packets that must be dropped ---------------------------------------

struct DropCase {
  const char* name;
  Bytes pkt;
  Direction dir;
  // Unset: the usual views for the direction.
  std::optional<IPv4Endpoints> from = {}, to = {};
  friend void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }
};

Bytes withLength(Bytes p, std::size_t n) {
  p.resize(n, 0);
  return p;
}
Bytes patched(Bytes p, std::size_t at, std::uint8_t v) {
  p[at] = v;
  return p;
}

class TranslateDrop : public ::testing::TestWithParam<DropCase> {};

TEST_P(TranslateDrop, Fails) {
  DropCase c = GetParam();
  bool outbound = c.dir == Direction::outbound;
  EXPECT_FALSE(TranslateIPv4(c.pkt, c.from.value_or(outbound ? kL : kW), c.to.value_or(outbound ? kW : kL), c.dir));
}

Bytes ipv6Packet() {
  Bytes p(48, 0);
  p[0] = 0x60;
  p[5] = 8;
  p[6] = kUDP;
  p[7] = 64;
  p[3] = 48;  // even a matching IPv4 length field does not make it IPv4
  return p;
}

INSTANTIATE_TEST_SUITE_P(
    Packets, TranslateDrop,
    ::testing::Values(
        DropCase{"ForeignSource", tcpToServer({kStranger, kLocal.gw}), out},
        DropCase{"ForeignDestination", tcpFromServer({kStranger, kWire.gw}), in},
        DropCase{"WrongDirection", tcpToServer(kLocal), in},
        DropCase{"BufferLongerThanTotalLength", withLength(tcpToServer(kLocal), tcpToServer(kLocal).size() + 1), out},
        DropCase{"BufferShorterThanTotalLength", withLength(tcpToServer(kLocal), 30), out},
        DropCase{"ShorterThanHeader", withLength(tcpToServer(kLocal), 19), out},
        DropCase{"Empty", Bytes{}, out},
        DropCase{"IPv6", ipv6Packet(), out},
        DropCase{"Version6WithIPv4Layout", patched(tcpToServer(kLocal), 0, 0x65), out},
        DropCase{"HeaderLengthBelow20", patched(tcpToServer(kLocal), 0, 0x44), out},
        DropCase{"HeaderLengthBeyondPacket", patched(ipv4(kLocal.host, kServer, kGRE, Bytes(8)), 0, 0x4f), out},
        DropCase{"TruncatedEchoHeader", ipv4(kLocal.host, kServer, kICMP, Bytes{8, 0, 0xf7, 0xff}), out},
        DropCase{"ICMPErrorQuoteUnder20",
                 ipv4(kRouter, kWire.host, kICMP, icmp(3, 3, {0, 0, 0, 0}, prefix(udpSent(kWire, kServer), 19))), in},
        DropCase{"ICMPErrorQuoteNotOurs",
                 ipv4(kRouter, kWire.host, kICMP,
                      icmp(3, 3, {0, 0, 0, 0}, quoteOf(udpSent({kStranger, kWire.gw}, kServer), 8))),
                 in},
        DropCase{"ICMPErrorQuoteNotIPv4",
                 ipv4(kRouter, kWire.host, kICMP, icmp(3, 3, {0, 0, 0, 0}, prefix(ipv6Packet(), 28))), in},
        // More fragments follow, yet the quote stops before the quoted TCP checksum.
        DropCase{"FragmentedICMPErrorShortQuote",
                 ipv4(kRouter, kWire.host, kICMP, icmp(3, 3, {0, 0, 0, 0}, quoteOf(tcpToServer(kWire), 8)), 0x2000),
                 in},
        DropCase{"ICMPErrorQuoteTotalLengthBelowHeader",
                 ipv4(kRouter, kWire.host, kICMP, icmp(3, 3, {0, 0, 0, 0}, patched(quoteOf(udpSent(kWire, kServer), 8), 3, 19))),
                 in},
        DropCase{"TargetHostUnset", tcpToServer(kLocal), out, kL, IPv4Endpoints{}},
        DropCase{"TargetHostIPv6", tcpToServer(kLocal), out, kL,
                 IPv4Endpoints{IPAddr::parse("2001:db8::9").value(), IPAddr()}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Checksum corner cases ----------------------------------------------

// A UDP checksum whose update comes out as zero is sent as 0xFFFF, since zero
// would mean "no checksum".
TEST(TranslateIPv4, UDPChecksumZeroResultBecomesAllOnes) {
  // Pick the last payload word so that the datagram's sum in the wire view
  // is 0xFFFF, i.e. its checksum computes to zero.
  Bytes seg = udp(kWire.host, kServer, Bytes{'z', 'e', 'r', 'o', 0, 0}, false);
  std::uint32_t sum = onesSum(seg, pseudoSum(kWire.host, kServer, kUDP, seg.size()));
  put16(seg, seg.size() - 2, std::uint16_t(0xffff - sum));
  ASSERT_EQ(onesSum(seg, pseudoSum(kWire.host, kServer, kUDP, seg.size())), 0xffffu);

  Bytes payload(seg.begin() + 8, seg.end());
  Bytes pkt = ipv4(kLocal.host, kServer, kUDP, udp(kLocal.host, kServer, payload));
  ASSERT_TRUE(TranslateIPv4(pkt, kL, kW, out));
  EXPECT_EQ(get16(pkt, 20 + 6), 0xffff);
  EXPECT_TRUE(headerValid(pkt));
  EXPECT_EQ(onesSum(std::span(pkt).subspan(20), pseudoSum(kWire.host, kServer, kUDP, seg.size())), 0xffffu);
}

// Views that differ in one 16-bit word leave the other word's contribution
// out; the checksums must still come out right.
TEST(TranslateIPv4, AddressesDifferingInOneWord) {
  View near{{10, 0, 7, 7}, kLocal.gw};
  Bytes pkt = tcpToServer(kLocal);
  ASSERT_TRUE(TranslateIPv4(pkt, kL, endpoints(near), out));
  EXPECT_EQ(pkt, tcpToServer(near));
  // And a view identical to the source changes nothing at all.
  Bytes same = tcpToServer(kLocal);
  ASSERT_TRUE(TranslateIPv4(same, kL, kL, out));
  EXPECT_EQ(same, tcpToServer(kLocal));
}

// ---- Fragments ----------------------------------------------------------

// Cuts the transport part of `whole` at 8-byte-aligned `cuts` into IPv4
// fragments.
std::vector<Bytes> fragment(const Bytes& whole, std::initializer_list<std::size_t> cuts) {
  A4 src{whole[12], whole[13], whole[14], whole[15]}, dst{whole[16], whole[17], whole[18], whole[19]};
  Bytes transport(whole.begin() + 20, whole.end());
  std::vector<std::size_t> at{0};
  at.insert(at.end(), cuts);
  at.push_back(transport.size());
  std::vector<Bytes> frags;
  for (std::size_t i = 0; i + 1 < at.size(); ++i) {
    bool more = i + 2 < at.size();
    auto word = std::uint16_t((more ? 0x2000 : 0) | at[i] / 8);
    Bytes part(transport.begin() + std::ptrdiff_t(at[i]), transport.begin() + std::ptrdiff_t(at[i + 1]));
    frags.push_back(ipv4(src, dst, whole[9], part, word));
  }
  return frags;
}

Bytes reassemble(const std::vector<Bytes>& frags) {
  Bytes transport;
  for (const Bytes& f : frags) transport.insert(transport.end(), f.begin() + 20, f.end());
  return transport;
}

TEST(TranslateIPv4, FragmentsCarryTheTransportChecksumOnce) {
  struct {
    const char* name;
    Builder build;
    std::initializer_list<std::size_t> cuts;
  } cases[] = {
      // The TCP checksum (segment bytes 16..17) lies at byte 8 of the
      // fragment at offset 8; the one at offset 24 holds no field to touch.
      {"TCPChecksumInSecondFragment", tcpToServer, {8, 24}},
      // The TCP checksum is the first word of the fragment at offset 16.
      {"TCPChecksumAtFragmentStart", tcpToServer, {16}},
      {"UDPChecksumInFirstFragment", [](const View& v) { return udpSent(v, kServer); }, {8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto frags = fragment(c.build(kLocal), c.cuts);
    auto want = fragment(c.build(kWire), c.cuts);
    for (std::size_t i = 0; i < frags.size(); ++i) {
      ASSERT_TRUE(TranslateIPv4(frags[i], kL, kW, out)) << i;
      EXPECT_EQ(frags[i], want[i]) << i;
    }
    // Put back together, the segment verifies in the wire view.
    Bytes seg = reassemble(frags);
    EXPECT_EQ(onesSum(seg, pseudoSum(kWire.host, kServer, frags[0][9], seg.size())), 0xffffu);
  }
}

// ---- IPAddr and raw forms agree -------------------------------------------

TEST(TranslateIPv4, RawEndpointsOnlyTakeIPv4) {
  auto r = RawIPv4Endpoints::of({IPAddr::v4(10, 0, 0, 2), IPAddr::parse("::ffff:10.0.0.1").value()});
  EXPECT_TRUE(r.hasHost);
  EXPECT_EQ(r.host, (A4{10, 0, 0, 2}));
  EXPECT_FALSE(r.hasGateway);
  EXPECT_FALSE(RawIPv4Endpoints::of({}).hasHost);

  Bytes a = portUnreachable(kWire), b = a;
  ASSERT_TRUE(TranslateIPv4(a, kW, kL, in));
  ASSERT_TRUE(TranslateIPv4(b, RawIPv4Endpoints::of(kW), RawIPv4Endpoints::of(kL), in));
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace marlevo::packet
