// The offload codec as tables: super-packets the kernel hands over are split
// into correct packets, headers that do not describe their packet are
// refused, and batches are coalesced exactly where Linux's GRO would join
// them; a coalesced write split again gives back its packets.
#include "netdev/offload.hpp"

#include <functional>
#include <numeric>

#include <gtest/gtest.h>

#include "packet/packet.hpp"
#include "support.hpp"

namespace marlevo::netdev {
namespace {

using namespace testing;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kFIN = 0x01, kSYN = 0x02, kRST = 0x04, kPSH = 0x08, kACK = 0x10, kURG = 0x20,
                       kCWR = 0x80;

void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = std::uint8_t(v >> 8);
  b[at + 1] = std::uint8_t(v);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  put16(b, at, std::uint16_t(v >> 16));
  put16(b, at + 2, std::uint16_t(v));
}
std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) { return std::uint16_t(b[at] << 8 | b[at + 1]); }
std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t(get16(b, at)) << 16 | get16(b, at + 2);
}

// One TCP or UDP packet, built with correct lengths and checksums.
struct Shape {
  bool v6 = false;
  bool udp = false;
  std::uint32_t seq = 1000;
  std::uint32_t ack = 7000;
  std::uint8_t flags = kACK;
  std::uint16_t window = 502;
  Bytes options;  // TCP options, a multiple of 4 bytes
  std::size_t payload = 100;
  std::uint8_t fill = 0;  // payload byte i is fill + i
  std::uint16_t id = 0x1234;
  std::uint8_t ttl = 64;
  std::uint8_t tos = 0;
  std::uint16_t sport = 40000;
  std::uint16_t dport = 5201;
  std::size_t ipOptions = 0;  // IPv4 option bytes (NOPs), a multiple of 4
};

std::size_t ipLenOf(const Shape& s) { return s.v6 ? 40 : 20 + s.ipOptions; }
std::size_t l4LenOf(const Shape& s) { return s.udp ? 8 : 20 + s.options.size(); }

std::uint32_t pseudo(std::span<const std::uint8_t> p, bool v6, std::uint8_t proto, std::size_t len) {
  std::span<const std::uint8_t> addrs = v6 ? p.subspan(8, 32) : p.subspan(12, 8);
  return std::uint32_t(onesSum(addrs)) + proto + std::uint32_t(len);
}

// Sets the IPv4 header and the transport checksum of a finished packet.
void seal(Bytes& b, bool v6, bool udp, std::size_t ipLen) {
  if (!v6) {
    put16(b, 10, 0);
    put16(b, 10, std::uint16_t(~onesSum({b.data(), ipLen})));
  }
  std::size_t at = ipLen + (udp ? 6 : 16);
  put16(b, at, 0);
  std::uint16_t sum = std::uint16_t(~onesSum(std::span(b).subspan(ipLen), pseudo(b, v6, udp ? 17 : 6, b.size() - ipLen)));
  if (udp && sum == 0) sum = 0xffff;
  put16(b, at, sum);
}

Bytes build(const Shape& s) {
  std::size_t ipLen = ipLenOf(s), l4Len = l4LenOf(s);
  Bytes b(ipLen + l4Len + s.payload, 0);
  if (s.v6) {
    b[0] = 0x60 | (s.tos >> 4);
    b[1] = std::uint8_t(s.tos << 4);
    put16(b, 4, std::uint16_t(b.size() - 40));
    b[6] = s.udp ? 17 : 6;
    b[7] = s.ttl;
    b[8] = 0xfd;
    b[23] = 2;
    b[24] = 0xfd;
    b[39] = 1;
  } else {
    b[0] = std::uint8_t(0x40 | (ipLen / 4));
    b[1] = s.tos;
    put16(b, 2, std::uint16_t(b.size()));
    put16(b, 4, s.id);
    b[6] = 0x40;  // DF
    b[8] = s.ttl;
    b[9] = s.udp ? 17 : 6;
    b[12] = 10, b[15] = 2;
    b[16] = 198, b[17] = 18, b[18] = 2, b[19] = 2;
    for (std::size_t i = 20; i < ipLen; ++i) b[i] = 1;  // NOP options
  }
  put16(b, ipLen, s.sport);
  put16(b, ipLen + 2, s.dport);
  if (s.udp) {
    put16(b, ipLen + 4, std::uint16_t(l4Len + s.payload));
  } else {
    put32(b, ipLen + 4, s.seq);
    put32(b, ipLen + 8, s.ack);
    b[ipLen + 12] = std::uint8_t((l4Len / 4) << 4);
    b[ipLen + 13] = s.flags;
    put16(b, ipLen + 14, s.window);
    std::copy(s.options.begin(), s.options.end(), b.begin() + std::ptrdiff_t(ipLen + 20));
  }
  for (std::size_t i = 0; i < s.payload; ++i) b[ipLen + l4Len + i] = std::uint8_t(s.fill + i);
  seal(b, s.v6, s.udp, ipLen);
  return b;
}

// TCP timestamps, padded: 12 option bytes.
Bytes timestamps(std::uint32_t val, std::uint32_t ecr = 77) {
  Bytes o = {1, 1, 8, 10, 0, 0, 0, 0, 0, 0, 0, 0};
  put32(o, 4, val);
  put32(o, 8, ecr);
  return o;
}

bool checksumsValid(std::span<const std::uint8_t> p) {
  bool v6 = (p[0] >> 4) == 6;
  std::size_t ipLen = v6 ? 40 : std::size_t(p[0] & 0x0f) * 4;
  if (!v6 && onesSum(p.first(ipLen)) != 0xffff) return false;
  std::uint8_t proto = v6 ? p[6] : p[9];
  return onesSum(p.subspan(ipLen), pseudo(p, v6, proto, p.size() - ipLen)) == 0xffff;
}

// The super-packet the kernel would hand over for `total` payload bytes cut
// at `mss`: the first segment's headers with the whole length, a partial
// checksum, and a header that asks for segmentation.
struct Super {
  VnetHeader vnet;
  Bytes packet;
};
Super superPacket(Shape s, std::size_t mss) {
  Bytes b = build(s);
  std::size_t ipLen = ipLenOf(s);
  std::size_t at = ipLen + (s.udp ? 6 : 16);
  put16(b, at, onesSum({}, pseudo(b, s.v6, s.udp ? 17 : 6, b.size() - ipLen)));
  Super out{{}, std::move(b)};
  out.vnet.flags = VnetHeader::kNeedsCsum;
  out.vnet.gsoType = s.udp ? VnetHeader::kGsoUDPL4 : (s.v6 ? VnetHeader::kGsoTCPv6 : VnetHeader::kGsoTCPv4);
  out.vnet.gsoSize = std::uint16_t(mss);
  out.vnet.hdrLen = std::uint16_t(ipLen + l4LenOf(s));
  out.vnet.csumStart = std::uint16_t(ipLen);
  out.vnet.csumOffset = s.udp ? 6 : 16;
  return out;
}

std::vector<carrier::Packet> split(const VnetHeader& h, Bytes packet, Status* status = nullptr) {
  std::vector<carrier::Packet> out;
  Status st = Split(h, packet, out);
  if (status) *status = st;
  else EXPECT_TRUE(st) << st.error().text();
  return out;
}

Bytes bytesOf(const carrier::Packet& p) { return Bytes(p.bytes().begin(), p.bytes().end()); }

// ---- Split ------------------------------------------------------------------

TEST(OffloadHeader, RoundTripsLittleEndian) {
  VnetHeader h{VnetHeader::kNeedsCsum, VnetHeader::kGsoTCPv6 | VnetHeader::kGsoECN, 72, 1208, 40, 16};
  std::array<std::uint8_t, kVnetHeaderLen> b{};
  h.encode(b);
  EXPECT_EQ(b[2], 72);
  EXPECT_EQ(b[4], 1208 & 0xff);
  EXPECT_EQ(b[5], 1208 >> 8);
  EXPECT_EQ(VnetHeader::decode(b), h);
}

TEST(OffloadChecksum, MatchesTheReferenceSumAtEveryLengthAndStart) {
  Bytes data(300);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(i * 37 + 11);
  for (std::size_t start : {0, 1, 3}) {
    for (std::size_t n = 0; n + start <= data.size(); n += 7) {
      std::span<const std::uint8_t> s(data.data() + start, n);
      std::uint16_t ref = std::uint16_t(~packet::InternetChecksum(s, 0x1234));
      if (n == 0) ref = 0x1234;
      EXPECT_EQ(onesSum(s, 0x1234), ref) << "start " << start << " length " << n;
    }
  }
}

struct SplitCase {
  std::string name;
  Shape shape;
  std::size_t mss;
};

class SplitSegments : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitSegments, GiveCorrectPacketsThatCarryThePayloadInOrder) {
  const SplitCase& c = GetParam();
  Super sp = superPacket(c.shape, c.mss);
  auto out = split(sp.vnet, sp.packet);
  const std::size_t n = (c.shape.payload + c.mss - 1) / c.mss;
  ASSERT_EQ(out.size(), n);
  const std::size_t ipLen = ipLenOf(c.shape), l4Len = l4LenOf(c.shape);
  Bytes payload;
  for (std::size_t k = 0; k < n; ++k) {
    auto p = out[k].bytes();
    SCOPED_TRACE("segment " + std::to_string(k));
    std::size_t len = std::min(c.mss, c.shape.payload - k * c.mss);
    ASSERT_EQ(p.size(), ipLen + l4Len + len);
    EXPECT_TRUE(packet::WellFormed(p));
    EXPECT_TRUE(checksumsValid(p));
    if (!c.shape.v6) {
      EXPECT_EQ(get16(p, 4), std::uint16_t(c.shape.id + k));
    }
    if (c.shape.udp) {
      EXPECT_EQ(get16(p, ipLen + 4), l4Len + len);
    } else {
      EXPECT_EQ(get32(p, ipLen + 4), std::uint32_t(c.shape.seq + k * c.mss));
      std::uint8_t want = c.shape.flags;
      if (k + 1 < n) want &= std::uint8_t(~(kPSH | kFIN));
      if (k > 0) want &= std::uint8_t(~kCWR);
      EXPECT_EQ(p[ipLen + 13], want);
      EXPECT_TRUE(std::equal(c.shape.options.begin(), c.shape.options.end(), p.begin() + std::ptrdiff_t(ipLen + 20)));
    }
    payload.insert(payload.end(), p.begin() + std::ptrdiff_t(ipLen + l4Len), p.end());
  }
  Bytes want(sp.packet.begin() + std::ptrdiff_t(ipLen + l4Len), sp.packet.end());
  EXPECT_EQ(payload, want);
}

Shape tcpWith(bool v6, std::uint8_t flags, Bytes options, std::size_t payload, std::size_t ipOptions = 0) {
  Shape s;
  s.v6 = v6;
  s.flags = flags;
  s.options = std::move(options);
  s.payload = payload;
  s.ipOptions = ipOptions;
  return s;
}
Shape udpWith(bool v6, std::size_t payload) {
  Shape s;
  s.v6 = v6;
  s.udp = true;
  s.payload = payload;
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Offload, SplitSegments,
    ::testing::Values(SplitCase{"tcp4_last_short_push_fin_cwr", tcpWith(false, kACK | kPSH | kFIN | kCWR, timestamps(9), 2500), 1000},
                      SplitCase{"tcp4_exact_multiple", tcpWith(false, kACK, {}, 3 * 1228), 1228},
                      SplitCase{"tcp4_ip_options", tcpWith(false, kACK | kPSH, {}, 2100, 8), 1000},
                      SplitCase{"tcp4_id_wraps", [] {
                                  Shape s = tcpWith(false, kACK, {}, 3000);
                                  s.id = 0xffff;
                                  return s;
                                }(), 1000},
                      SplitCase{"tcp6_timestamps_push", tcpWith(true, kACK | kPSH, timestamps(123456), 64000), 1208},
                      SplitCase{"tcp6_seq_wraps", [] {
                                  Shape s = tcpWith(true, kACK, {}, 5000);
                                  s.seq = 0xfffffc00;
                                  return s;
                                }(), 1220},
                      SplitCase{"udp4", udpWith(false, 3500), 1200},
                      SplitCase{"udp6", udpWith(true, 2400), 1200}),
    [](const auto& info) { return info.param.name; });

TEST(OffloadSplit, ASuperPacketThatFitsOneSegmentIsCompletedNotCut) {
  Super sp = superPacket(tcpWith(false, kACK | kPSH, timestamps(5), 900), 1000);
  auto out = split(sp.vnet, sp.packet);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(bytesOf(out[0]), build(tcpWith(false, kACK | kPSH, timestamps(5), 900)));
}

TEST(OffloadSplit, APartialChecksumIsCompleted) {
  for (bool v6 : {false, true}) {
    for (bool udp : {false, true}) {
      Shape s = udp ? udpWith(v6, 333) : tcpWith(v6, kACK, timestamps(1), 333);
      Super sp = superPacket(s, 0);
      sp.vnet.gsoType = VnetHeader::kGsoNone;
      sp.vnet.gsoSize = 0;
      auto out = split(sp.vnet, sp.packet);
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(bytesOf(out[0]), build(s)) << "v6 " << v6 << " udp " << udp;
    }
  }
}

TEST(OffloadSplit, APlainPacketPassesUnchanged) {
  Bytes b = build(tcpWith(false, kACK, {}, 40));
  b[30] ^= 0xff;  // even a wrong checksum: not ours to judge
  auto out = split(VnetHeader{}, b);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(bytesOf(out[0]), b);
}

struct MalformedCase {
  std::string name;
  std::function<void(Super&)> spoil;
};

class SplitMalformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(SplitMalformed, IsRefusedAndGivesNothing) {
  Super sp = superPacket(tcpWith(false, kACK, timestamps(3), 3000), 1000);
  GetParam().spoil(sp);
  Status st;
  auto out = split(sp.vnet, sp.packet, &st);
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), errs::malformedOffload())) << st.error().text();
  EXPECT_TRUE(out.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Offload, SplitMalformed,
    ::testing::Values(
        MalformedCase{"tcp6_type_on_ipv4", [](Super& s) { s.vnet.gsoType = VnetHeader::kGsoTCPv6; }},
        MalformedCase{"tcp4_type_on_ipv6",
                      [](Super& s) { s = superPacket(tcpWith(true, kACK, {}, 3000), 1000), s.vnet.gsoType = VnetHeader::kGsoTCPv4; }},
        MalformedCase{"ip_fragmentation_type", [](Super& s) { s.vnet.gsoType = VnetHeader::kGsoUDP; }},
        MalformedCase{"unknown_type", [](Super& s) { s.vnet.gsoType = 7; }},
        MalformedCase{"zero_segment_size", [](Super& s) { s.vnet.gsoSize = 0; }},
        MalformedCase{"no_checksum_request", [](Super& s) { s.vnet.flags = 0; }},
        MalformedCase{"checksum_start_past_header", [](Super& s) { s.vnet.csumStart = 24; }},
        MalformedCase{"checksum_offset_not_tcp", [](Super& s) { s.vnet.csumOffset = 6; }},
        MalformedCase{"udp_type_on_tcp", [](Super& s) { s.vnet.gsoType = VnetHeader::kGsoUDPL4, s.vnet.csumOffset = 6; }},
        MalformedCase{"tcp_header_past_end", [](Super& s) { s.packet.resize(50), put16(s.packet, 2, 50), s.packet[32] = 0xf0; }},
        MalformedCase{"ip_length_not_the_read", [](Super& s) { put16(s.packet, 2, std::uint16_t(s.packet.size() - 1)); }},
        MalformedCase{"ipv4_fragment", [](Super& s) { s.packet[6] |= 0x20; }},
        MalformedCase{"not_ip", [](Super& s) { s.packet[0] = 0x55; }},
        MalformedCase{"empty", [](Super& s) { s.packet.clear(); }},
        MalformedCase{"no_payload", [](Super& s) { s.packet.resize(52), put16(s.packet, 2, 52); }},
        MalformedCase{"partial_checksum_past_end",
                      [](Super& s) {
                        s.vnet.gsoType = VnetHeader::kGsoNone;
                        s.vnet.csumStart = std::uint16_t(s.packet.size() - 1);
                      }}),
    [](const auto& info) { return info.param.name; });

// ---- Coalescer ----------------------------------------------------------------

std::vector<carrier::Packet> packetsOf(const std::vector<Bytes>& bs) {
  std::vector<carrier::Packet> out;
  for (const Bytes& b : bs) out.push_back(carrier::Packet::copyOf(b));
  return out;
}

// A flow's next `n` segments of `len` bytes each after `s`.
std::vector<Bytes> flow(Shape s, std::size_t n) {
  std::vector<Bytes> out;
  for (std::size_t k = 0; k < n; ++k) {
    out.push_back(build(s));
    s.seq += std::uint32_t(s.payload);
    s.fill = std::uint8_t(s.fill + s.payload);
    ++s.id;
  }
  return out;
}

std::vector<std::size_t> counts(std::span<const CoalescedWrite> writes) {
  std::vector<std::size_t> out;
  for (const auto& w : writes) out.push_back(w.count);
  return out;
}

// Splits a planned write as the kernel would and checks it gives back its
// members exactly.
void expectSplitsBack(const Coalescer& c, const CoalescedWrite& w, std::span<const carrier::Packet> batch) {
  Bytes all = c.assemble(w, batch);
  VnetHeader h = VnetHeader::decode(std::span<const std::uint8_t, kVnetHeaderLen>(all.data(), kVnetHeaderLen));
  Bytes packet(all.begin() + kVnetHeaderLen, all.end());
  EXPECT_EQ(packet::WellFormed(packet), true);
  auto out = split(h, packet);
  auto m = c.members(w);
  ASSERT_EQ(out.size(), m.size());
  for (std::size_t k = 0; k < m.size(); ++k) EXPECT_EQ(bytesOf(out[k]), bytesOf(batch[m[k]])) << "member " << k;
}

TEST(OffloadCoalesce, ASegmentRunBecomesOneSuperPacketThatSplitsBack) {
  for (bool v6 : {false, true}) {
    Shape s = tcpWith(v6, kACK, timestamps(42), 1208);
    auto bs = flow(s, 4);
    Shape last = s;
    last.seq += 3 * 1208;
    last.fill = std::uint8_t(last.fill + 3 * 1208);
    last.id = std::uint16_t(s.id + 3);
    last.payload = 500;
    last.flags = kACK | kPSH;
    bs.back() = build(last);
    auto batch = packetsOf(bs);
    Coalescer c(false);
    auto writes = c.plan(batch);
    ASSERT_EQ(counts(writes), (std::vector<std::size_t>{4})) << "v6 " << v6;
    const CoalescedWrite& w = writes[0];
    EXPECT_EQ(w.vnet.gsoType, v6 ? VnetHeader::kGsoTCPv6 : VnetHeader::kGsoTCPv4);
    EXPECT_EQ(w.vnet.gsoSize, 1208);
    EXPECT_EQ(w.vnet.flags, VnetHeader::kNeedsCsum);
    EXPECT_EQ(w.vnet.csumStart, v6 ? 40 : 20);
    EXPECT_EQ(w.vnet.csumOffset, 16);
    EXPECT_EQ(w.vnet.hdrLen, (v6 ? 40 : 20) + 32);
    // The push of the last travels in the super-packet's header.
    EXPECT_EQ(w.head[(v6 ? 40 : 20) + 13], kACK | kPSH);
    expectSplitsBack(c, w, batch);
  }
}

TEST(OffloadCoalesce, CWROnTheFirstIsKeptAndMarked) {
  Shape s = tcpWith(false, kACK | kCWR, {}, 1000);
  auto bs = flow(s, 3);
  Shape more = s;
  for (std::size_t k = 1; k < 3; ++k) {
    more.seq = s.seq + std::uint32_t(k * 1000);
    more.fill = std::uint8_t(s.fill + k * 1000);
    more.id = std::uint16_t(s.id + k);
    more.flags = kACK;
    bs[k] = build(more);
  }
  auto batch = packetsOf(bs);
  Coalescer c(false);
  auto writes = c.plan(batch);
  ASSERT_EQ(counts(writes), (std::vector<std::size_t>{3}));
  EXPECT_EQ(writes[0].vnet.gsoType, VnetHeader::kGsoTCPv4 | VnetHeader::kGsoECN);
  expectSplitsBack(c, writes[0], batch);
}

struct StopCase {
  std::string name;
  // Changes segment 1 of three (or all three when `all`).
  std::function<void(Shape&)> change;
  std::vector<std::size_t> want;
  bool all = false;
};

class CoalesceStops : public ::testing::TestWithParam<StopCase> {};

TEST_P(CoalesceStops, WhereGROWould) {
  const StopCase& c = GetParam();
  Shape s = tcpWith(false, kACK, timestamps(1000), 1000);
  std::vector<Bytes> bs;
  for (std::size_t k = 0; k < 3; ++k) {
    Shape p = s;
    p.seq += std::uint32_t(k * 1000);
    p.fill = std::uint8_t(p.fill + k * 1000);
    p.id = std::uint16_t(p.id + k);
    if (c.all || k == 1) c.change(p);
    bs.push_back(build(p));
  }
  if (GetParam().name == "bad_checksum") bs[1][60] ^= 1;
  auto batch = packetsOf(bs);
  Coalescer co(false);
  auto writes = co.plan(batch);
  EXPECT_EQ(counts(writes), c.want);
  std::size_t seen = 0;
  for (const auto& w : writes) {
    seen += co.members(w).size();
    if (w.count > 1) expectSplitsBack(co, w, batch);
  }
  EXPECT_EQ(seen, 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Offload, CoalesceStops,
    ::testing::Values(
        StopCase{"nothing", [](Shape&) {}, {3}},
        StopCase{"push_in_the_middle", [](Shape& p) { p.flags |= kPSH; }, {2, 1}},
        StopCase{"fin_in_the_middle", [](Shape& p) { p.flags |= kFIN; }, {2, 1}},
        StopCase{"push_on_all", [](Shape& p) { p.flags |= kPSH; }, {1, 1, 1}, true},
        StopCase{"cwr_in_the_middle", [](Shape& p) { p.flags |= kCWR; }, {1, 2}},
        StopCase{"syn", [](Shape& p) { p.flags |= kSYN; }, {1, 1, 1}},
        StopCase{"rst", [](Shape& p) { p.flags |= kRST; }, {1, 1, 1}},
        StopCase{"urg", [](Shape& p) { p.flags |= kURG; }, {1, 1, 1}},
        StopCase{"sequence_gap", [](Shape& p) { p.seq += 1; }, {1, 1, 1}},
        StopCase{"other_ack", [](Shape& p) { p.ack += 1; }, {1, 1, 1}},
        StopCase{"other_window", [](Shape& p) { p.window += 1; }, {1, 1, 1}},
        StopCase{"other_timestamp", [](Shape& p) { p.options = timestamps(1001); }, {1, 1, 1}},
        StopCase{"other_option_length", [](Shape& p) { p.options = {1, 1, 1, 1}; }, {1, 1, 1}},
        StopCase{"no_options", [](Shape& p) { p.options.clear(); }, {1, 1, 1}},
        StopCase{"shorter", [](Shape& p) { p.payload = 999; }, {2, 1}},
        StopCase{"longer", [](Shape& p) { p.payload = 1001; }, {1, 1, 1}},
        StopCase{"pure_ack_of_the_flow", [](Shape& p) { p.payload = 0; }, {1, 1, 1}},
        StopCase{"other_ttl", [](Shape& p) { p.ttl = 63; }, {1, 1, 1}},
        StopCase{"other_tos", [](Shape& p) { p.tos = 4; }, {1, 1, 1}},
        StopCase{"id_not_incrementing", [](Shape& p) { p.id = 7; }, {1, 1, 1}},
        StopCase{"ip_options", [](Shape& p) { p.ipOptions = 4; }, {1, 1, 1}, true},
        StopCase{"bad_checksum", [](Shape&) {}, {1, 1, 1}}),
    [](const auto& info) { return info.param.name; });

TEST(OffloadCoalesce, InterleavedFlowsEachJoinAndKeepTheirOrder) {
  Shape a = tcpWith(false, kACK, {}, 1000);
  Shape b = a;
  b.sport = 40001;
  b.seq = 90000;
  auto fa = flow(a, 3), fb = flow(b, 2);
  Bytes icmp = *packet::Datagram(ip("10.0.0.2"), ip("198.18.2.2"), 1, std::vector<std::uint8_t>(8, 0));
  std::vector<Bytes> bs = {fa[0], fb[0], icmp, fa[1], fb[1], fa[2]};
  auto batch = packetsOf(bs);
  Coalescer c(false);
  auto writes = c.plan(batch);
  ASSERT_EQ(counts(writes), (std::vector<std::size_t>{3, 2, 1}));
  EXPECT_EQ(std::vector<std::uint16_t>(c.members(writes[0]).begin(), c.members(writes[0]).end()),
            (std::vector<std::uint16_t>{0, 3, 5}));
  EXPECT_EQ(std::vector<std::uint16_t>(c.members(writes[1]).begin(), c.members(writes[1]).end()),
            (std::vector<std::uint16_t>{1, 4}));
  EXPECT_EQ(writes[2].first, 2);
  expectSplitsBack(c, writes[0], batch);
  expectSplitsBack(c, writes[1], batch);
}

TEST(OffloadCoalesce, UDPJoinsOnlyWhenTheDeviceTakesIt) {
  for (bool v6 : {false, true}) {
    Shape s = udpWith(v6, 1200);
    std::vector<Bytes> bs;
    for (std::size_t k = 0; k < 3; ++k) {
      Shape p = s;
      p.fill = std::uint8_t(k * 7);
      p.id = std::uint16_t(s.id + k);
      if (k == 2) p.payload = 800;
      bs.push_back(build(p));
    }
    auto batch = packetsOf(bs);
    Coalescer off(false);
    EXPECT_EQ(counts(off.plan(batch)), (std::vector<std::size_t>{1, 1, 1}));
    Coalescer on(true);
    auto writes = on.plan(batch);
    ASSERT_EQ(counts(writes), (std::vector<std::size_t>{3})) << "v6 " << v6;
    EXPECT_EQ(writes[0].vnet.gsoType, VnetHeader::kGsoUDPL4);
    EXPECT_EQ(writes[0].vnet.csumOffset, 6);
    expectSplitsBack(on, writes[0], batch);
  }
}

TEST(OffloadCoalesce, UDPWithoutChecksumStaysAlone) {
  Shape second = udpWith(false, 500);
  ++second.id;
  std::vector<Bytes> bs = {build(udpWith(false, 500)), build(second)};
  for (Bytes& b : bs) put16(b, 26, 0);
  Coalescer c(true);
  EXPECT_EQ(counts(c.plan(packetsOf(bs))), (std::vector<std::size_t>{1, 1}));
}

TEST(OffloadCoalesce, SuperPacketsStayWithinTheIPLengthAndSegmentLimits) {
  // 60 segments of 1200 bytes exceed 65535 bytes; 70 of 100 exceed 64 packets.
  for (auto [n, len] : {std::pair<std::size_t, std::size_t>{60, 1200}, {70, 100}}) {
    auto batch = packetsOf(flow(tcpWith(false, kACK, {}, len), n));
    Coalescer c(false);
    auto writes = c.plan(batch);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].count + writes[1].count, n);
    EXPECT_LE(writes[0].count, kMaxCoalesced);
    EXPECT_LE(20 + 20 + writes[0].count * len, 65535u);
    for (const auto& w : writes) expectSplitsBack(c, w, batch);
  }
}

TEST(OffloadCoalesce, APlanReusesItsStateAcrossBatches) {
  Coalescer c(false);
  auto first = packetsOf(flow(tcpWith(false, kACK, {}, 500), 5));
  EXPECT_EQ(counts(c.plan(first)), (std::vector<std::size_t>{5}));
  auto second = packetsOf({build(tcpWith(true, kACK | kSYN, {}, 0))});
  EXPECT_EQ(counts(c.plan(second)), (std::vector<std::size_t>{1}));
  EXPECT_EQ(c.assemble(c.plan(second)[0], second), [&] {
    Bytes b(kVnetHeaderLen, 0);
    auto p = second[0].bytes();
    b.insert(b.end(), p.begin(), p.end());
    return b;
  }());
}

}  // namespace
}  // namespace marlevo::netdev
