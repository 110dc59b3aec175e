// Incremental Internet checksum arithmetic (RFC 1624). A "difference" is a
// running one's-complement sum of NOT(old word) + new word over the words a
// rewrite changed; applying it to a checksum field gives the same result as
// recomputing the sum over the new data. Differences are kept unfolded in 32
// bits (a packet adds a few dozen words at most) and folded where applied:
// for a non-zero sum, folding late or early gives the same 16-bit value.
#pragma once

#include <array>
#include <cstdint>

namespace marlevo::packet::detail {

inline std::uint32_t fold(std::uint32_t sum) {
  sum = (sum & 0xffff) + (sum >> 16);
  sum = (sum & 0xffff) + (sum >> 16);
  return sum;
}

inline std::uint16_t load16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }

inline void store16(std::uint8_t* p, std::uint16_t v) {
  p[0] = std::uint8_t(v >> 8);
  p[1] = std::uint8_t(v);
}

// Writes `addr` over the 4-byte field at `field` and returns the difference of
// the words that changed; unchanged words add nothing.
inline std::uint32_t replaceIP(std::uint8_t* field, const std::array<std::uint8_t, 4>& addr) {
  std::uint32_t diff = 0;
  for (int w = 0; w < 4; w += 2) {
    std::uint16_t oldWord = load16(field + w);
    std::uint16_t newWord = load16(addr.data() + w);
    if (oldWord == newWord) continue;
    store16(field + w, newWord);
    diff += std::uint16_t(~oldWord) + std::uint32_t(newWord);
  }
  return diff;
}

// Applies `diff` to the checksum at `field` and returns that field's own
// difference, for a checksum that covers this one (an ICMP error's over its
// quote). In UDP mode a zero field means "no checksum" and stays zero, and a
// result of zero is sent as 0xFFFF.
inline std::uint32_t updateChecksum(std::uint8_t* field, std::uint32_t diff, bool udp) {
  diff = fold(diff);
  if (diff == 0) return 0;
  std::uint16_t oldSum = load16(field);
  if (udp && oldSum == 0) return 0;
  auto newSum = std::uint16_t(~fold(std::uint16_t(~oldSum) + diff));
  if (udp && newSum == 0) newSum = 0xffff;
  store16(field, newSum);
  return std::uint16_t(~oldSum) + std::uint32_t(newSum);
}

}  // namespace marlevo::packet::detail
