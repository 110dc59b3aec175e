#include "tcpip/reassembly.hpp"

#include <cstring>

namespace marlevo::tcpip {

Reassembler::Slot* Reassembler::find(const IPPacket& ip, Time now) {
  std::uint8_t proto = ip.family == 4 ? ip.protocol : ip.fragmentNext;
  Slot* free = nullptr;
  Slot* oldest = nullptr;
  for (Slot& s : slots_) {
    if (s.used && s.deadline <= now) {
      s.used = false;
      ++abandoned_;
    }
    if (!s.used) {
      if (!free) free = &s;
      continue;
    }
    if (s.family == ip.family && s.id == ip.fragmentID && s.protocol == proto && s.src == ip.src && s.dst == ip.dst)
      return &s;
    if (!oldest || s.deadline < oldest->deadline) oldest = &s;
  }
  Slot* s = free ? free : oldest;
  if (!free) ++abandoned_;
  s->used = true;
  s->family = ip.family;
  s->src = ip.src;
  s->dst = ip.dst;
  s->id = ip.fragmentID;
  s->protocol = proto;
  s->deadline = now + kReassemblyTimeout;
  s->total = 0;
  s->pieces = 0;
  if (!s->data) s->data = std::make_unique_for_overwrite<std::uint8_t[]>(kMaxHeaders + kMaxReassembled);
  return s;
}

std::optional<std::span<const std::uint8_t>> Reassembler::add(const IPPacket& ip, Time now) {
  // The fragment's part of the upper layer: for IPv6 what follows the
  // fragment header, for IPv4 the payload.
  std::span<const std::uint8_t> part =
      ip.family == 4 ? ip.payload : ip.whole.subspan(ip.unfragmentable + 8);
  std::uint32_t start = ip.fragmentOffset;
  std::uint32_t end = start + std::uint32_t(part.size());
  if (part.empty() || end > kMaxReassembled - (ip.family == 4 ? kIPv4Header : 0)) return std::nullopt;
  if (ip.moreFragments && part.size() % 8 != 0) return std::nullopt;
  Slot& s = *find(ip, now);
  auto abandon = [&] {
    s.used = false;
    ++abandoned_;
    return std::nullopt;
  };
  if (!ip.moreFragments) {
    if (s.total && s.total != end) return abandon();
    s.total = end;
  }
  if (s.total && end > s.total) return abandon();
  // Insert [start, end) among the sorted pieces: an exact duplicate is
  // dropped, any other overlap abandons the datagram.
  std::size_t i = 0;
  while (i < s.pieces && s.have[i].second <= start) ++i;
  if (i < s.pieces && s.have[i].first < end) {
    if (s.have[i].first == start && s.have[i].second == end) return std::nullopt;
    return abandon();
  }
  if (s.pieces == kMaxPieces) return abandon();
  for (std::size_t k = s.pieces; k > i; --k) s.have[k] = s.have[k - 1];
  s.have[i] = {start, end};
  ++s.pieces;
  std::memcpy(s.data.get() + kMaxHeaders + start, part.data(), part.size());
  // Complete: one piece from 0 to the end, once the pieces have merged.
  if (!s.total) return std::nullopt;
  std::uint32_t edge = 0;
  for (std::size_t k = 0; k < s.pieces; ++k) {
    if (s.have[k].first != edge) return std::nullopt;
    edge = s.have[k].second;
  }
  if (edge != s.total) return std::nullopt;
  s.used = false;
  std::size_t hs = ipHeaderSize(ip.family);
  std::uint8_t* h = s.data.get() + kMaxHeaders - hs;
  // A fresh header: no fragment fields, no options, no extension headers.
  writeIPHeader(h, s.src, s.dst, s.protocol, s.total, s.family == 4 ? std::uint16_t(s.id) : 0, false);
  return std::span<const std::uint8_t>(h, hs + s.total);
}

}  // namespace marlevo::tcpip
