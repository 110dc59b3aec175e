// Per-packet rules of a CONNECT-IP session: which packets may pass in each
// direction, and the hop a forwarded packet takes.
#pragma once

#include <cstdint>
#include <span>

#include "core/netaddr.hpp"
#include "masque/wire.hpp"

namespace marlevo::masque {

enum class Side : std::uint8_t { sending, receiving };

// The packet is well-formed, both its addresses are global unicast and not
// IPv4-mapped, and the profile holds its source (sending) or destination
// (receiving).
bool allowed(const Profile& p, std::span<const std::uint8_t> packet, Side side);

// True when an IPv4 header's checksum verifies (packet well-formed).
bool headerChecksum(std::span<const std::uint8_t> packet);

// Decrements the TTL or hop limit in place (IPv4: recomputes the header
// checksum). False, packet untouched, when IPv4 TTL < 2 or IPv6 hop limit
// <= 1: the packet must not be sent. Only the header is read and written,
// so `packet` may be a copy of the header alone (the sender copies just the
// header and sends it in front of the untouched rest); false also when
// `packet` is shorter than its header.
bool forward(std::span<std::uint8_t> packet);

}  // namespace marlevo::masque
