// The kernel's IPv4 connection tracking, read as one netlink dump. The codec
// is pure and strict: any datagram that is not exactly a well-formed, complete
// and consistent part of our dump fails the whole snapshot, because a partial
// view would let an address with live flows be leased again.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "access/pool.hpp"
#include "core/error.hpp"
#include "core/netaddr.hpp"

namespace marlevo::access {

namespace errs {
const Error& incompleteSnapshot();  // "incomplete netfilter conntrack snapshot"
}  // namespace errs

inline constexpr std::size_t kConntrackRequestSize = 20;
inline constexpr std::uint32_t kConntrackDumpSeq = 1;

// The dump request: netlink header (conntrack "get", request + dump, sequence
// 1, port 0) and the netfilter header for IPv4, in host byte order.
std::array<std::uint8_t, kConntrackRequestSize> conntrackDumpRequest();

struct ConntrackDatagram {
  std::span<const std::uint8_t> bytes;
  // Netlink port of the sender; the kernel's is 0.
  std::uint32_t senderPort = 0;
  // The receive buffer was too small for it.
  bool truncated = false;
};

enum class DumpStep { more, done };

// Validates one datagram of the dump and adds to `out` every address inside
// `prefix` that an entry names as source or destination in either direction.
// An entry's addresses are added only once the entry has validated.
Result<DumpStep> decodeConntrackDatagram(const ConntrackDatagram& datagram, const Prefix& prefix, AddressSet& out);

// Every address inside `prefix` that the kernel's IPv4 connection tracking
// holds. Bounded by a 2 s receive timeout and 3 s in all. Blocks.
Result<AddressSet> IPv4Sources(const Prefix& prefix);

}  // namespace marlevo::access
