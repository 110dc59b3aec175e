// Sequence-number arithmetic modulo 2^32 (RFC 9293 section 3.4): a < b when
// b lies less than 2^31 ahead of a.
#pragma once

#include <cstdint>

namespace marlevo::tcpip {

inline bool seqLT(std::uint32_t a, std::uint32_t b) { return std::int32_t(a - b) < 0; }
inline bool seqLE(std::uint32_t a, std::uint32_t b) { return std::int32_t(a - b) <= 0; }
inline bool seqGT(std::uint32_t a, std::uint32_t b) { return std::int32_t(a - b) > 0; }
inline bool seqGE(std::uint32_t a, std::uint32_t b) { return std::int32_t(a - b) >= 0; }
inline std::uint32_t seqMax(std::uint32_t a, std::uint32_t b) { return seqGT(a, b) ? a : b; }
inline std::uint32_t seqMin(std::uint32_t a, std::uint32_t b) { return seqLT(a, b) ? a : b; }
// lo <= x < hi
inline bool seqIn(std::uint32_t x, std::uint32_t lo, std::uint32_t hi) { return seqLE(lo, x) && seqLT(x, hi); }

}  // namespace marlevo::tcpip
