// Addresses as the engine keeps them: 16 bytes and a family, cheap to copy,
// compare and hash (IPv4 in the first four bytes, the rest zero), and the
// four-tuple that names one TCP connection or UDP flow from the engine's side.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>

#include "core/netaddr.hpp"

namespace marlevo::tcpip {

struct Address {
  std::array<std::uint8_t, 16> bytes{};
  std::uint8_t family = 0;  // 4 or 6; 0 is no address

  static Address v4(const std::uint8_t* p) {
    Address a;
    std::memcpy(a.bytes.data(), p, 4);
    a.family = 4;
    return a;
  }
  static Address v6(const std::uint8_t* p) {
    Address a;
    std::memcpy(a.bytes.data(), p, 16);
    a.family = 6;
    return a;
  }
  // An IPv4-mapped IPv6 address becomes IPv4; a zone is dropped.
  static Address from(const IPAddr& ip);
  IPAddr toIP() const;

  bool valid() const { return family != 0; }
  bool is4() const { return family == 4; }
  std::size_t size() const { return family == 4 ? 4 : family == 6 ? 16 : 0; }
  const std::uint8_t* data() const { return bytes.data(); }

  friend bool operator==(const Address&, const Address&) = default;
};

// local = the engine's side (for a passive connection: the destination the
// application dialled), remote = the peer's.
struct Tuple {
  Address local;
  Address remote;
  std::uint16_t localPort = 0;
  std::uint16_t remotePort = 0;

  AddrPort localAddrPort() const { return AddrPort(local.toIP(), localPort); }
  AddrPort remoteAddrPort() const { return AddrPort(remote.toIP(), remotePort); }

  friend bool operator==(const Tuple&, const Tuple&) = default;
};

// A keyed hash of a tuple; the key is random per engine, so that a peer
// cannot aim many flows at one bucket.
inline std::uint64_t hashTuple(const Tuple& t, std::uint64_t key) {
  auto word = [](const std::uint8_t* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  };
  auto mix = [](std::uint64_t h, std::uint64_t v) {
    h ^= v;
    h *= 0x9e3779b97f4a7c15ull;
    return h ^ (h >> 29);
  };
  std::uint64_t h = key;
  h = mix(h, word(t.local.bytes.data()));
  h = mix(h, word(t.local.bytes.data() + 8));
  h = mix(h, word(t.remote.bytes.data()));
  h = mix(h, word(t.remote.bytes.data() + 8));
  h = mix(h, std::uint64_t(t.localPort) << 32 | std::uint64_t(t.remotePort) << 16 | t.local.family);
  h *= 0xbf58476d1ce4e5b9ull;
  return h ^ (h >> 31);
}

}  // namespace marlevo::tcpip
