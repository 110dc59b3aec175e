// Arbitrary bytes through the well-formedness test and IPv4 translation in
// both directions. The first byte picks how the views are formed; with the
// own address taken from the packet itself the rewrite goes all the way
// through headers, transports and quoted datagrams.
#include <cstdint>
#include <cstring>
#include <vector>

#include "packet/packet.hpp"

using namespace marlevo::packet;

namespace {

bool headerSumValid(const std::vector<std::uint8_t>& p) {
  std::size_t hl = std::size_t(p[0] & 0x0f) * 4;
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < hl; i += 2) sum += std::uint32_t(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return sum == 0xffff;
}

RawIPv4Endpoints view(const std::uint8_t* host, const std::uint8_t* gw, bool hasGw) {
  RawIPv4Endpoints e;
  std::memcpy(e.host.data(), host, 4);
  std::memcpy(e.gateway.data(), gw, 4);
  e.hasHost = true;
  e.hasGateway = hasGw;
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::uint8_t mode = data[0];
  std::span<const std::uint8_t> body(data + 1, size - 1);

  bool formed = WellFormed(body);
  auto addrs = Addresses(body);
  if (formed != addrs.has_value()) __builtin_trap();

  static const std::uint8_t wireHost[4] = {10, 77, 0, 9}, wireGw[4] = {10, 77, 0, 1};
  for (Direction dir : {Direction::outbound, Direction::inbound}) {
    std::vector<std::uint8_t> pkt(body.begin(), body.end());
    RawIPv4Endpoints from, to = view(wireHost, wireGw, mode & 1);
    if (pkt.size() >= 20) {
      // Own and peer fields of this packet as the "from" view, so it matches.
      const std::uint8_t* own = pkt.data() + (dir == Direction::outbound ? 12 : 16);
      const std::uint8_t* peer = pkt.data() + (dir == Direction::outbound ? 16 : 12);
      from = view(own, peer, mode & 2);
    } else {
      from = view(wireGw, wireHost, true);
    }
    bool validBefore = pkt.size() >= 20 && (pkt[0] >> 4) == 4 && std::size_t(pkt[0] & 0x0f) * 4 <= pkt.size() &&
                       headerSumValid(pkt);
    if (TranslateIPv4(pkt, from, to, dir)) {
      // Lengths are never touched, and a valid header sum stays valid.
      if (WellFormed(pkt) != formed) __builtin_trap();
      if (validBefore && !headerSumValid(pkt)) __builtin_trap();
    }
  }
  return 0;
}
