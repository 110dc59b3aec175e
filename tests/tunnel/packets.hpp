// Packets and frames for the tunnel tests.
#pragma once

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "carrier/packet.hpp"
#include "core/encoding.hpp"
#include "packet/packet.hpp"

namespace marlevo::tunnel::testing {

// A well-formed IPv4 UDP packet of exactly `size` bytes (at least 20).
inline Bytes ipv4(std::size_t size, std::uint8_t fill = 0xab) {
  Bytes payload(size - 20, fill);
  auto p = packet::Datagram(IPAddr::v4(10, 0, 0, 2), IPAddr::v4(10, 0, 0, 1), 17, payload);
  EXPECT_TRUE(p) << p.error().text();
  return *p;
}

inline Bytes ipv6(std::size_t size) {
  Bytes payload(size - 40, 0x66);
  std::array<std::uint8_t, 16> a{0x20, 0x01, 0x0d, 0xb8}, b{0x20, 0x01, 0x0d, 0xb8};
  a[15] = 1;
  b[15] = 2;
  auto p = packet::Datagram(IPAddr::v6(a), IPAddr::v6(b), 17, payload);
  EXPECT_TRUE(p) << p.error().text();
  return *p;
}

// A received packet's bytes, to compare with what was sent.
inline Bytes bytesOf(const carrier::Packet& p) { return Bytes(p.bytes().begin(), p.bytes().end()); }

// The frame of `packet`: its length in two bytes, then the packet.
inline Bytes frame(std::span<const std::uint8_t> packet) {
  Bytes f(2 + packet.size());
  f[0] = static_cast<std::uint8_t>(packet.size() >> 8);
  f[1] = static_cast<std::uint8_t>(packet.size());
  std::copy(packet.begin(), packet.end(), f.begin() + 2);
  return f;
}

// A reproducible sequence of IPv4 packets of random sizes and contents.
class PacketSequence {
 public:
  PacketSequence(std::uint32_t seed, std::size_t minSize = 20, std::size_t maxSize = 1280)
      : rng_(seed), size_(minSize, maxSize) {}
  Bytes next() {
    std::size_t n = size_(rng_);
    Bytes payload(n - 20);
    for (auto& b : payload) b = static_cast<std::uint8_t>(rng_());
    auto p = packet::Datagram(IPAddr::v4(10, 0, 0, 2), IPAddr::v4(10, 0, 0, 1), 17, payload);
    return p ? *p : Bytes{};
  }

 private:
  std::mt19937 rng_;
  std::uniform_int_distribution<std::size_t> size_;
};

}  // namespace marlevo::tunnel::testing
