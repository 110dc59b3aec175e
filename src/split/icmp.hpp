// The ICMPv6 checksum's pseudo-header (RFC 8200 section 8.1), for the
// messages the router writes itself: echo replies and unreachables.
#pragma once

#include <cstdint>

#include "core/netaddr.hpp"

namespace marlevo::split {

inline constexpr std::uint8_t kProtocolICMPv6 = 58;

// The partial sum over source, destination, upper-layer length and next header.
inline std::uint32_t pseudoSum6(const IPAddr& source, const IPAddr& destination, std::size_t length) {
  std::uint32_t sum = 0;
  for (const IPAddr* a : {&source, &destination}) {
    for (std::size_t i = 0; i < 16; i += 2) sum += std::uint32_t((a->data()[i] << 8) | a->data()[i + 1]);
  }
  return sum + std::uint32_t(length >> 16) + std::uint32_t(length & 0xffff) + kProtocolICMPv6;
}

}  // namespace marlevo::split
