#include "netdev/gateway.hpp"

#include <optional>

namespace marlevo::netdev {

bool validPeerAddress(const IPAddr& addr) {
  return addr.isGlobalUnicast() && !addr.is4In6() && addr.zone().empty();
}

IPAddr LocalGateway(const IPAddr& addr) {
  // A mapped address is judged as IPv4 elsewhere but would get an IPv6 /64
  // here; it is never a tunnel address, so it has no gateway either.
  if (!addr.isPrivate() || addr.is4In6()) return {};
  if (addr.is4()) {
    auto b = addr.as4();
    // .0 is the network, .1 the gateway, .255 the broadcast of the /24.
    if (b[3] == 0 || b[3] == 1 || b[3] == 255) return {};
    return IPAddr::v4(b[0], b[1], b[2], 1);
  }
  auto b = addr.as16();
  std::array<std::uint8_t, 16> gw{};
  for (int i = 0; i < 8; ++i) gw[i] = b[i];
  gw[15] = 1;
  std::array<std::uint8_t, 16> net = gw;
  net[15] = 0;
  if (b == net || b == gw) return {};
  return IPAddr::v6(gw);
}

ProbePair managedGateway(std::span<const IPAddr> assigned, const std::unordered_set<IPAddr>& assignedSet) {
  std::optional<ProbePair> firstV6;
  for (const IPAddr& a : assigned) {
    IPAddr gw = LocalGateway(a);
    if (!gw.valid() || assignedSet.contains(gw)) continue;
    if (a.is4()) return {a, gw};
    if (!firstV6) firstV6 = ProbePair{a.withoutZone(), gw};
  }
  return firstV6.value_or(ProbePair{});
}

}  // namespace marlevo::netdev
