// IPv4 endpoint translation. A client with fixed profile addresses talks to
// an exit that leases it other ones; every IPv4 packet crossing the tunnel is
// rewritten between the two views:
//
//   1. Check the header and find the own address (source when outbound,
//      destination when inbound); a packet not from/to our host is dropped.
//   2. Swap the own address, and the peer address when it is the gateway.
//   3. Fold the change into the IP header checksum and, through the
//      pseudo-header, into the TCP/UDP/DCCP/UDP-Lite checksum when this
//      fragment holds it.
//   4. For an ICMP error, rewrite the quoted datagram the other way round
//      (it is a packet we sent, or will receive) and fold everything that
//      changed inside the ICMP message into the ICMP checksum.
//
// All in place, constant time, no allocation.
#include <algorithm>
#include <cstring>

#include "packet/checksum.hpp"
#include "packet/packet.hpp"

namespace marlevo::packet {

using detail::load16;
using detail::replaceIP;
using detail::updateChecksum;

namespace {

constexpr std::uint8_t kProtoICMP = 1;
constexpr std::uint8_t kProtoTCP = 6;
constexpr std::uint8_t kProtoUDP = 17;
constexpr std::uint8_t kProtoDCCP = 33;
constexpr std::uint8_t kProtoUDPLite = 136;

constexpr std::uint16_t kMoreFragments = 0x2000;
constexpr std::uint16_t kOffsetMask = 0x1fff;

// ICMP types whose body quotes the datagram that caused them: unreachable,
// source quench, redirect, time exceeded, parameter problem.
bool quotesDatagram(std::uint8_t type) { return type == 3 || type == 4 || type == 5 || type == 11 || type == 12; }

bool same4(const std::uint8_t* field, const std::array<std::uint8_t, 4>& addr) {
  return std::memcmp(field, addr.data(), 4) == 0;
}

// One level of rewriting over p[0, n). On success `total` is the change of
// all 16-bit words this level touched, for an enclosing ICMP checksum.
bool rewriteIPv4(std::uint8_t* p, std::size_t n, const RawIPv4Endpoints& from, const RawIPv4Endpoints& to,
                 bool outbound, bool quoted, std::uint32_t& total) {
  if (n < 20 || p[0] >> 4 != 4) return false;
  std::size_t headerLen = std::size_t(p[0] & 0x0f) * 4;
  // A quote is usually cut short, so the buffer may end before total length.
  std::size_t len = std::min<std::size_t>(n, load16(p + 2));
  if (headerLen < 20 || len < headerLen) return false;

  std::uint8_t* own = p + (outbound ? 12 : 16);
  std::uint8_t* peer = p + (outbound ? 16 : 12);
  if (!from.hasHost || !to.hasHost || !same4(own, from.host)) return false;

  std::uint32_t diff = replaceIP(own, to.host);
  if (to.hasGateway && from.hasGateway && same4(peer, from.gateway)) diff += replaceIP(peer, to.gateway);
  std::uint32_t change = diff + updateChecksum(p + 10, diff, false);

  std::uint16_t flags = load16(p + 6);
  std::size_t fragOffset = std::size_t(flags & kOffsetMask) * 8;
  std::uint8_t* transport = p + headerLen;
  std::size_t transportLen = len - headerLen;

  std::size_t checksumAt;  // offset of the transport checksum in its header
  switch (p[9]) {
    case kProtoICMP: {
      // ICMP has no pseudo-header: only a quoted datagram changes its sum.
      if (quoted || fragOffset != 0) {
        total = change;
        return true;
      }
      if (transportLen < 8) return false;
      std::uint8_t type = transport[0];
      if (quotesDatagram(type)) {
        std::uint8_t* quote = transport + 8;
        std::size_t quoteLen = transportLen - 8;
        if (flags & kMoreFragments) {
          if (quoteLen < 20 || quoteLen < std::size_t(quote[0] & 0x0f) * 4 + 18) return false;
        }
        std::uint32_t inner = 0;
        if (!rewriteIPv4(quote, quoteLen, from, to, !outbound, true, inner)) return false;
        if (type == 5 && to.hasGateway && from.hasGateway && same4(transport + 4, from.gateway)) {
          inner += replaceIP(transport + 4, to.gateway);
        }
        change += inner + updateChecksum(transport + 2, inner, false);
      }
      total = change;
      return true;
    }
    case kProtoTCP:
      checksumAt = 16;
      break;
    case kProtoUDP:
    case kProtoDCCP:
    case kProtoUDPLite:
      checksumAt = 6;
      break;
    default:
      total = change;
      return true;
  }

  // Only the fragment that holds the checksum field carries the update.
  if (checksumAt >= fragOffset) {
    std::size_t at = checksumAt - fragOffset;
    if (transportLen >= at + 2) change += updateChecksum(transport + at, diff, p[9] == kProtoUDP);
  }
  total = change;
  return true;
}

}  // namespace

RawIPv4Endpoints RawIPv4Endpoints::of(const IPv4Endpoints& e) {
  RawIPv4Endpoints r;
  // data() and is4() are inline, which keeps this cheap enough per packet.
  if (e.host.is4()) {
    std::memcpy(r.host.data(), e.host.data(), 4);
    r.hasHost = true;
  }
  if (e.gateway.is4()) {
    std::memcpy(r.gateway.data(), e.gateway.data(), 4);
    r.hasGateway = true;
  }
  return r;
}

bool TranslateIPv4(std::span<std::uint8_t> packet, const RawIPv4Endpoints& from, const RawIPv4Endpoints& to,
                   Direction direction) {
  if (packet.size() < 20 || load16(packet.data() + 2) != packet.size()) return false;
  std::uint32_t total = 0;
  return rewriteIPv4(packet.data(), packet.size(), from, to, direction == Direction::outbound, false, total);
}

bool TranslateIPv4(std::span<std::uint8_t> packet, const IPv4Endpoints& from, const IPv4Endpoints& to,
                   Direction direction) {
  return TranslateIPv4(packet, RawIPv4Endpoints::of(from), RawIPv4Endpoints::of(to), direction);
}

}  // namespace marlevo::packet
