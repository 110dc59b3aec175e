// IPv4 and IPv6 fragment reassembly, for the datagrams (UDP mostly) an
// application sends larger than the MTU. A fixed number of datagrams can
// be in progress, each in a buffer of its own that later datagrams reuse;
// when all are taken the oldest gives way. Fragments that overlap what is
// already there abandon the datagram (RFC 5722, RFC 8200 section 4.5),
// except exact duplicates, which the network makes and which are dropped
// alone. An incomplete datagram is dropped kReassemblyTimeout after its
// first fragment.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tcpip/timer_wheel.hpp"
#include "tcpip/wire.hpp"

namespace marlevo::tcpip {

inline constexpr std::size_t kReassemblySlots = 16;
inline constexpr Time kReassemblyTimeout = 10 * kSecond;
// The largest datagram reassembled: the largest IP payload.
inline constexpr std::size_t kMaxReassembled = 65535;

class Reassembler {
 public:
  // Takes one fragment; returns the whole packet when this one completed
  // it (valid until the next call), else nothing.
  std::optional<std::span<const std::uint8_t>> add(const IPPacket& ip, Time now);
  std::uint64_t abandoned() const { return abandoned_; }

 private:
  static constexpr std::size_t kMaxPieces = 64;
  struct Slot {
    bool used = false;
    std::uint8_t family = 0;
    Address src, dst;
    std::uint32_t id = 0;
    std::uint8_t protocol = 0;
    Time deadline = 0;
    std::uint32_t total = 0;  // payload length, once the last fragment came; 0 before
    std::size_t pieces = 0;
    std::array<std::pair<std::uint32_t, std::uint32_t>, kMaxPieces> have{};  // [start, end), sorted
    std::unique_ptr<std::uint8_t[]> data;  // kMaxHeaders + kMaxReassembled
  };
  Slot* find(const IPPacket& ip, Time now);

  std::array<Slot, kReassemblySlots> slots_{};
  std::uint64_t abandoned_ = 0;
};

}  // namespace marlevo::tcpip
