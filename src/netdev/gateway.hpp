// Which addresses may serve as tunnel addresses, and the gateway of a
// client's own tunnel subnet that the gateway probe talks to.
#pragma once

#include <span>
#include <unordered_set>

#include "core/netaddr.hpp"

namespace marlevo::netdev {

// True for a global unicast address in the broad sense (private IPv4 ranges
// and IPv6 unique-local addresses included; not unspecified, the limited
// broadcast, loopback, multicast or link-local), not IPv4-mapped and without
// an IPv6 zone.
bool validPeerAddress(const IPAddr& addr);

// The gateway of a private address's local subnet: the network address of
// its /24 (IPv4) or /64 (IPv6, zone ignored) plus one. The invalid address
// when the address is not private, is the network address or the gateway
// itself, or is an IPv4 address ending in .255.
IPAddr LocalGateway(const IPAddr& addr);

struct ProbePair {
  IPAddr source;
  IPAddr gateway;
  bool valid() const { return source.valid() && gateway.valid(); }
};

// The (source, gateway) pair to probe: the first assigned IPv4 address, in
// configured order, whose LocalGateway exists and is not itself assigned;
// failing that the first such IPv6 address; otherwise two invalid addresses.
ProbePair managedGateway(std::span<const IPAddr> assigned, const std::unordered_set<IPAddr>& assignedSet);

}  // namespace marlevo::netdev
