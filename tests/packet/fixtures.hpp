// Hand-made IPv4 packets with checksums computed from scratch by a reference
// implementation independent of the code under test.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace marlevo::packet::testing {

using Bytes = std::vector<std::uint8_t>;
using A4 = std::array<std::uint8_t, 4>;

inline constexpr std::uint8_t kICMP = 1, kTCP = 6, kUDP = 17, kDCCP = 33, kGRE = 47, kUDPLite = 136;

// One's-complement sum of big-endian words, folded to 16 bits.
inline std::uint32_t onesSum(std::span<const std::uint8_t> d, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i < d.size(); i += 2) {
    sum += std::uint32_t(d[i]) << 8 | (i + 1 < d.size() ? d[i + 1] : 0);
    sum = (sum & 0xffff) + (sum >> 16);
  }
  return sum;
}

inline std::uint32_t pseudoSum(const A4& src, const A4& dst, std::uint8_t proto, std::size_t len) {
  Bytes ph{src[0], src[1], src[2], src[3], dst[0], dst[1], dst[2], dst[3], 0, proto, std::uint8_t(len >> 8),
           std::uint8_t(len)};
  return onesSum(ph);
}

inline std::uint16_t get16(std::span<const std::uint8_t> p, std::size_t at) {
  return std::uint16_t(p[at] << 8 | p[at + 1]);
}
inline void put16(Bytes& p, std::size_t at, std::uint16_t v) {
  p[at] = std::uint8_t(v >> 8);
  p[at + 1] = std::uint8_t(v);
}

inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Bytes prefix(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + std::ptrdiff_t(n)); }

// An IPv4 packet around `transport`. `frag` is the flags/offset word;
// `optionWords` adds that many 4-byte words of NOP options.
inline Bytes ipv4(const A4& src, const A4& dst, std::uint8_t proto, const Bytes& transport, std::uint16_t frag = 0,
                  std::size_t optionWords = 0) {
  std::size_t hl = 20 + 4 * optionWords;
  Bytes p(hl, 0);
  p[0] = std::uint8_t(0x40 | hl / 4);
  put16(p, 2, std::uint16_t(hl + transport.size()));
  put16(p, 4, 0x1c46);
  put16(p, 6, frag);
  p[8] = 64;
  p[9] = proto;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  for (std::size_t i = 20; i < hl; ++i) p[i] = 1;
  put16(p, 10, std::uint16_t(~onesSum(p)));
  return cat(p, transport);
}

// Sets the pseudo-header checksum at `at` of a whole transport segment.
inline Bytes withChecksum(const A4& src, const A4& dst, std::uint8_t proto, Bytes seg, std::size_t at) {
  put16(seg, at, 0);
  auto sum = std::uint16_t(~onesSum(seg, pseudoSum(src, dst, proto, seg.size())));
  if (proto == kUDP && sum == 0) sum = 0xffff;
  put16(seg, at, sum);
  return seg;
}

inline Bytes tcp(const A4& src, const A4& dst, const Bytes& payload) {
  Bytes h{0xc3, 0x50, 0x01, 0xbb,  // ports 50000 -> 443
          0x00, 0x00, 0x10, 0x01, 0x00, 0x00, 0x20, 0x02, 0x50, 0x18, 0xfa, 0xf0, 0, 0, 0, 0};
  return withChecksum(src, dst, kTCP, cat(h, payload), 16);
}

inline Bytes udp(const A4& src, const A4& dst, const Bytes& payload, bool checksum = true) {
  Bytes seg{0xd4, 0x31, 0x00, 0x35, 0, 0, 0, 0};  // ports 54321 -> 53
  seg = cat(seg, payload);
  put16(seg, 4, std::uint16_t(seg.size()));
  return checksum ? withChecksum(src, dst, kUDP, seg, 6) : seg;
}

// A transport with a pseudo-header checksum at offset 6 over the whole
// segment (UDP-Lite with full coverage, DCCP with CsCov 0).
inline Bytes checksumAt6(const A4& src, const A4& dst, std::uint8_t proto, const Bytes& payload) {
  Bytes seg{0x13, 0x88, 0x13, 0x89, 0, 0, 0, 0};
  return withChecksum(src, dst, proto, cat(seg, payload), 6);
}

inline Bytes icmp(std::uint8_t type, std::uint8_t code, const A4& rest, const Bytes& body) {
  Bytes m{type, code, 0, 0, rest[0], rest[1], rest[2], rest[3]};
  m = cat(m, body);
  put16(m, 2, std::uint16_t(~onesSum(m)));
  return m;
}

inline bool headerValid(std::span<const std::uint8_t> p) {
  std::size_t hl = std::size_t(p[0] & 0x0f) * 4;
  return onesSum(p.subspan(0, hl)) == 0xffff;
}

}  // namespace marlevo::packet::testing
