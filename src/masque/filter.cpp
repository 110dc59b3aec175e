#include "masque/filter.hpp"

#include <algorithm>

#include "packet/packet.hpp"

namespace marlevo::masque {

bool allowed(const Profile& p, std::span<const std::uint8_t> packet, Side side) {
  auto a = packet::Addresses(packet);
  if (!a) return false;
  for (const IPAddr* ip : {&a->source, &a->destination}) {
    if (!ip->isGlobalUnicast() || ip->is4In6()) return false;
  }
  const IPAddr& own = side == Side::sending ? a->source : a->destination;
  return std::find(p.addrs.begin(), p.addrs.end(), own) != p.addrs.end();
}

bool headerChecksum(std::span<const std::uint8_t> packet) {
  if (!packet::WellFormed(packet) || packet[0] >> 4 != 4) return false;
  std::size_t ihl = std::size_t(packet[0] & 0x0f) * 4;
  return packet::InternetChecksum(packet.first(ihl)) == 0;
}

bool forward(std::span<std::uint8_t> packet) {
  if (packet.empty()) return false;
  switch (packet[0] >> 4) {
    case 4: {
      std::size_t ihl = std::size_t(packet[0] & 0x0f) * 4;
      if (ihl < packet::kIPv4HeaderLen || ihl > packet.size() || packet[8] < 2) return false;
      --packet[8];
      packet[10] = packet[11] = 0;
      std::uint16_t sum = packet::InternetChecksum(packet.first(ihl));
      packet[10] = std::uint8_t(sum >> 8);
      packet[11] = std::uint8_t(sum);
      return true;
    }
    case 6:
      if (packet.size() < packet::kIPv6HeaderLen || packet[7] <= 1) return false;
      --packet[7];
      return true;
    default:
      return false;
  }
}

}  // namespace marlevo::masque
