// A device read as the kernel could hand it over: a virtio_net_hdr and the
// packet behind it. Splitting must never crash or read past the packet; a
// super-packet's pieces are well-formed with valid checksums; and whatever
// the coalescer makes of the pieces splits back into exactly those pieces.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "netdev/offload.hpp"
#include "packet/packet.hpp"

namespace {

using namespace marlevo;
using namespace marlevo::netdev;

bool checksumsValid(std::span<const std::uint8_t> p) {
  bool v6 = (p[0] >> 4) == 6;
  std::size_t ipLen = v6 ? 40 : std::size_t(p[0] & 0x0f) * 4;
  if (!v6 && onesSum(p.first(ipLen)) != 0xffff) return false;
  std::uint8_t proto = v6 ? p[6] : p[9];
  std::span<const std::uint8_t> addrs = v6 ? p.subspan(8, 32) : p.subspan(12, 8);
  std::size_t len = p.size() - ipLen;
  std::uint32_t pseudo = std::uint32_t(onesSum(addrs)) + proto + std::uint32_t(len >> 16) + std::uint32_t(len & 0xffff);
  return onesSum(p.subspan(ipLen), pseudo) == 0xffff;
}

// A packet with its IP and transport checksum fields cleared, for comparing
// contents where 0 and 0xffff are the same checksum.
std::vector<std::uint8_t> withoutChecksums(std::span<const std::uint8_t> p) {
  std::vector<std::uint8_t> b(p.begin(), p.end());
  bool v6 = (b[0] >> 4) == 6;
  std::size_t ipLen = v6 ? 40 : std::size_t(b[0] & 0x0f) * 4;
  if (!v6) b[10] = b[11] = 0;
  std::uint8_t proto = v6 ? b[6] : b[9];
  std::size_t at = ipLen + (proto == 6 ? 16 : 6);
  if (at + 2 <= b.size()) b[at] = b[at + 1] = 0;
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kVnetHeaderLen) return 0;
  VnetHeader h = VnetHeader::decode(std::span<const std::uint8_t, kVnetHeaderLen>(data, kVnetHeaderLen));
  // Exactly the packet's bytes, so that a read past its end is caught.
  std::vector<std::uint8_t> packet(data + kVnetHeaderLen, data + size);
  std::vector<carrier::Packet> out;
  Status st = Split(h, packet, out);
  if (!st) {
    if (!out.empty()) __builtin_trap();
    return 0;
  }
  bool segmented = (h.gsoType & ~VnetHeader::kGsoECN) != VnetHeader::kGsoNone;
  for (const auto& p : out) {
    if (segmented && (!packet::WellFormed(p.bytes()) || !checksumsValid(p.bytes()))) __builtin_trap();
  }

  for (bool udp : {false, true}) {
    Coalescer c(udp);
    auto writes = c.plan(out);
    std::size_t seen = 0;
    for (const auto& w : writes) {
      auto members = c.members(w);
      seen += members.size();
      if (w.count == 1) continue;
      std::vector<std::uint8_t> all = c.assemble(w, out);
      VnetHeader wh = VnetHeader::decode(std::span<const std::uint8_t, kVnetHeaderLen>(all.data(), kVnetHeaderLen));
      std::vector<std::uint8_t> super(all.begin() + kVnetHeaderLen, all.end());
      std::vector<carrier::Packet> again;
      if (!Split(wh, super, again) || again.size() != members.size()) __builtin_trap();
      for (std::size_t k = 0; k < members.size(); ++k) {
        if (!checksumsValid(again[k].bytes()) ||
            withoutChecksums(again[k].bytes()) != withoutChecksums(out[members[k]].bytes())) {
          __builtin_trap();
        }
      }
    }
    if (seen != out.size()) __builtin_trap();
  }
  return 0;
}
