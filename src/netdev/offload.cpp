#include "netdev/offload.hpp"

#include <algorithm>
#include <cstring>

namespace marlevo::netdev {

namespace errs {
const Error& malformedOffload() {
  static const Error e = Error::make("malformed offload header");
  return e;
}
}  // namespace errs

namespace {

constexpr std::uint8_t kTCP = 6;
constexpr std::uint8_t kUDP = 17;
constexpr std::size_t kIPv4Min = 20;
constexpr std::size_t kIPv6Len = 40;
constexpr std::size_t kTCPMin = 20;
constexpr std::size_t kUDPLen = 8;
constexpr std::size_t kTCPChecksumAt = 16;
constexpr std::size_t kUDPChecksumAt = 6;

constexpr std::uint8_t kFIN = 0x01;
constexpr std::uint8_t kSYN = 0x02;
constexpr std::uint8_t kRST = 0x04;
constexpr std::uint8_t kPSH = 0x08;
constexpr std::uint8_t kURG = 0x20;
constexpr std::uint8_t kCWR = 0x80;

// Open groups the coalescer follows at once; a batch rarely holds more flows.
constexpr std::size_t kOpenGroups = 16;

std::uint16_t load16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }
std::uint32_t load32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
void store16(std::uint8_t* p, std::uint16_t v) {
  p[0] = std::uint8_t(v >> 8);
  p[1] = std::uint8_t(v);
}
void store32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v >> 24);
  p[1] = std::uint8_t(v >> 16);
  p[2] = std::uint8_t(v >> 8);
  p[3] = std::uint8_t(v);
}
std::uint16_t le16(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }
void putLE16(std::uint8_t* p, std::uint16_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
}

std::uint32_t fold32(std::uint64_t s) {
  s = (s & 0xffffffff) + (s >> 32);
  s = (s & 0xffffffff) + (s >> 32);
  return std::uint32_t(s);
}
std::uint16_t fold16(std::uint32_t s) {
  s = (s & 0xffff) + (s >> 16);
  s = (s & 0xffff) + (s >> 16);
  return std::uint16_t(s);
}

// The pseudo-header of a transport checksum: addresses, protocol, length.
std::uint32_t pseudoSum(const std::uint8_t* ip, bool v6, std::uint8_t proto, std::size_t l4Length) {
  std::span<const std::uint8_t> addrs = v6 ? std::span<const std::uint8_t>(ip + 8, 32) : std::span(ip + 12, 8);
  return std::uint32_t(onesSum(addrs)) + proto + std::uint32_t(l4Length >> 16) + std::uint32_t(l4Length & 0xffff);
}

void setIPv4Checksum(std::uint8_t* ip, std::size_t ihl) {
  ip[10] = ip[11] = 0;
  store16(ip + 10, std::uint16_t(~onesSum({ip, ihl})));
}

// What the headers of one packet say, once they were checked against it.
struct Layout {
  bool v6 = false;
  std::uint8_t proto = 0;
  std::size_t ipLen = 0;  // where the transport header starts
  std::size_t l4Len = 0;  // transport header length
};

// The IP header of a packet read from the device: version, length field
// equal to the read, a transport header at `l4` of protocol `proto`.
bool parseIP(std::span<const std::uint8_t> p, Layout& out) {
  if (p.empty()) return false;
  if ((p[0] >> 4) == 4) {
    if (p.size() < kIPv4Min) return false;
    std::size_t ihl = std::size_t(p[0] & 0x0f) * 4;
    if (ihl < kIPv4Min || ihl > p.size() || load16(p.data() + 2) != p.size()) return false;
    out = {false, p[9], ihl, 0};
    return true;
  }
  if ((p[0] >> 4) == 6) {
    if (p.size() < kIPv6Len || std::size_t(load16(p.data() + 4)) + kIPv6Len != p.size()) return false;
    out = {true, p[6], kIPv6Len, 0};
    return true;
  }
  return false;
}

// Completes a partial checksum: the field holds the pseudo-header's sum and
// the device (here: we) sums from `start` to the end.
void completeChecksum(std::span<std::uint8_t> p, std::size_t start, std::size_t offset) {
  std::uint8_t* field = p.data() + start + offset;
  std::uint16_t sum = std::uint16_t(~onesSum(p.subspan(start)));
  // As the kernel does it: a zero result goes out as 0xffff, which is the
  // same value in one's complement and never reads as "no checksum".
  store16(field, sum == 0 ? 0xffff : sum);
}

// Splits a TCP or UDP super-packet whose headers end at `headers`.
void segment(std::span<const std::uint8_t> p, const Layout& l, std::size_t mss, std::vector<carrier::Packet>& out) {
  const std::size_t headers = l.ipLen + l.l4Len;
  const std::size_t payload = p.size() - headers;
  const std::size_t n = (payload + mss - 1) / mss;
  const bool tcp = l.proto == kTCP;
  const std::uint32_t seq0 = tcp ? load32(p.data() + l.ipLen + 4) : 0;
  const std::uint16_t id0 = l.v6 ? 0 : load16(p.data() + 4);
  const std::uint8_t flags = tcp ? p[l.ipLen + 13] : 0;
  const std::uint32_t pseudoAddrs = pseudoSum(p.data(), l.v6, l.proto, 0);
  out.reserve(out.size() + n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t len = std::min(mss, payload - k * mss);
    carrier::Packet s = carrier::Packet::allocate(headers + len);
    s.resize(headers + len);
    std::uint8_t* d = s.data();
    std::memcpy(d, p.data(), headers);
    std::memcpy(d + headers, p.data() + headers + k * mss, len);
    if (l.v6) {
      store16(d + 4, std::uint16_t(headers + len - kIPv6Len));
    } else {
      store16(d + 2, std::uint16_t(headers + len));
      store16(d + 4, std::uint16_t(id0 + k));
      setIPv4Checksum(d, l.ipLen);
    }
    std::uint8_t* th = d + l.ipLen;
    std::size_t l4Length = l.l4Len + len;
    if (tcp) {
      store32(th + 4, seq0 + std::uint32_t(k * mss));
      std::uint8_t f = flags;
      if (k + 1 < n) f &= std::uint8_t(~(kFIN | kPSH));
      if (k > 0) f &= std::uint8_t(~kCWR);
      th[13] = f;
      th[kTCPChecksumAt] = th[kTCPChecksumAt + 1] = 0;
      std::uint16_t sum = std::uint16_t(~onesSum({th, l4Length}, pseudoAddrs + std::uint32_t(l4Length)));
      store16(th + kTCPChecksumAt, sum);
    } else {
      store16(th + 4, std::uint16_t(l4Length));
      th[kUDPChecksumAt] = th[kUDPChecksumAt + 1] = 0;
      std::uint16_t sum = std::uint16_t(~onesSum({th, l4Length}, pseudoAddrs + std::uint32_t(l4Length)));
      store16(th + kUDPChecksumAt, sum == 0 ? 0xffff : sum);
    }
    out.push_back(std::move(s));
  }
}

}  // namespace

// ---- Header -------------------------------------------------------------------

VnetHeader VnetHeader::decode(std::span<const std::uint8_t, kVnetHeaderLen> b) {
  VnetHeader h;
  h.flags = b[0];
  h.gsoType = b[1];
  h.hdrLen = le16(&b[2]);
  h.gsoSize = le16(&b[4]);
  h.csumStart = le16(&b[6]);
  h.csumOffset = le16(&b[8]);
  return h;
}

void VnetHeader::encode(std::span<std::uint8_t, kVnetHeaderLen> b) const {
  b[0] = flags;
  b[1] = gsoType;
  putLE16(&b[2], hdrLen);
  putLE16(&b[4], gsoSize);
  putLE16(&b[6], csumStart);
  putLE16(&b[8], csumOffset);
  b[10] = b[11] = 0;  // num_buffers: unused by TUN
}

// ---- Checksums ------------------------------------------------------------------

std::uint16_t onesSum(std::span<const std::uint8_t> data, std::uint32_t initial) {
  // Sums little-endian 32-bit words into 64 bits (the compiler vectorises
  // the loop); since 2^16 = 1 modulo 2^16 - 1, folding that gives the sum of
  // 16-bit words, byte-swapped because the words were read little-endian.
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  std::uint64_t acc = 0;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    std::uint32_t w;
    std::memcpy(&w, p + i, 4);
    acc += w;
  }
  if (i + 2 <= n) {
    acc += std::uint32_t(p[i]) | std::uint32_t(p[i + 1]) << 8;
    i += 2;
  }
  if (i < n) acc += p[i];
  std::uint16_t le = fold16(fold32(acc));
  std::uint16_t be = std::uint16_t(le >> 8 | le << 8);
  return fold16(std::uint32_t(be) + fold16(initial));
}

// ---- Split ----------------------------------------------------------------------

Status Split(const VnetHeader& h, std::span<std::uint8_t> p, std::vector<carrier::Packet>& out) {
  const std::uint8_t gso = h.gsoType & std::uint8_t(~VnetHeader::kGsoECN);
  if (gso == VnetHeader::kGsoNone) {
    if (h.flags & VnetHeader::kNeedsCsum) {
      if (std::size_t(h.csumStart) + h.csumOffset + 2 > p.size()) return fail(errs::malformedOffload());
      completeChecksum(p, h.csumStart, h.csumOffset);
    }
    out.push_back(carrier::Packet::copyOf(p));
    return {};
  }

  Layout l;
  if (!parseIP(p, l)) return fail(errs::malformedOffload());
  const bool tcp = gso == VnetHeader::kGsoTCPv4 || gso == VnetHeader::kGsoTCPv6;
  const bool okType = (gso == VnetHeader::kGsoTCPv4 && !l.v6) || (gso == VnetHeader::kGsoTCPv6 && l.v6) ||
                      gso == VnetHeader::kGsoUDPL4;
  const std::uint8_t proto = tcp ? kTCP : kUDP;
  // The kernel asks for the checksum of every super-packet and starts it at
  // the transport header, which follows the IP header directly (no IPv6
  // extension headers, which TSO never puts there).
  if (!okType || !(h.flags & VnetHeader::kNeedsCsum) || h.gsoSize == 0 || l.proto != proto ||
      h.csumStart != l.ipLen || h.csumOffset != (tcp ? kTCPChecksumAt : kUDPChecksumAt)) {
    return fail(errs::malformedOffload());
  }
  if (!l.v6 && (load16(p.data() + 6) & 0x3fff) != 0) return fail(errs::malformedOffload());  // a fragment
  if (tcp) {
    if (l.ipLen + kTCPMin > p.size()) return fail(errs::malformedOffload());
    l.l4Len = std::size_t(p[l.ipLen + 12] >> 4) * 4;
    if (l.l4Len < kTCPMin || l.ipLen + l.l4Len > p.size()) return fail(errs::malformedOffload());
  } else {
    l.l4Len = kUDPLen;
    if (l.ipLen + kUDPLen > p.size()) return fail(errs::malformedOffload());
  }
  // hdr_len is not trusted: on the forwarding path the kernel may give the
  // length of the whole first buffer. The headers themselves say it. Every
  // piece gets its checksum computed whole (a super-packet that fits one
  // segment too), so none depends on what the partial sum said.
  if (p.size() == l.ipLen + l.l4Len) return fail(errs::malformedOffload());
  segment(p, l, h.gsoSize, out);
  return {};
}

// ---- Coalescer ------------------------------------------------------------------

namespace {

// Addresses, ports, family and protocol of a packet's flow.
struct FlowKey {
  std::array<std::uint8_t, 36> bytes{};
  std::uint8_t len = 0;
  friend bool operator==(const FlowKey& a, const FlowKey& b) {
    return a.len == b.len && std::memcmp(a.bytes.data(), b.bytes.data(), a.len) == 0;
  }
};

FlowKey flowKey(const std::uint8_t* ip, const Layout& l) {
  FlowKey k;
  std::size_t addrs = l.v6 ? 32 : 8;
  std::memcpy(k.bytes.data(), ip + (l.v6 ? 8 : 12), addrs);
  std::memcpy(k.bytes.data() + addrs, ip + l.ipLen, 4);  // both ports
  k.len = std::uint8_t(addrs + 4);
  // Family and protocol are told apart by the length and by the group.
  k.bytes[k.len++] = l.proto;
  return k;
}

}  // namespace

namespace {

// One packet as the coalescer sees it.
struct Candidate {
  Layout layout;
  FlowKey key;
  bool joinable = false;  // a packet that may be part of a super-packet
  std::size_t payload = 0;
  std::uint32_t seq = 0;
  std::uint8_t flags = 0;
};

}  // namespace

struct Coalescer::Group {
  FlowKey key;
  Layout layout;
  std::uint16_t first = 0;
  std::uint16_t last = 0;
  std::uint16_t count = 1;
  std::size_t gsoSize = 0;
  std::size_t payload = 0;  // of all members
  std::uint32_t nextSeq = 0;
  std::uint8_t endFlags = 0;  // PSH and FIN of the members
  bool closed = false;
};

Coalescer::Coalescer(bool udp, std::size_t maxPacket) : udp_(udp), maxPacket_(maxPacket) {}
Coalescer::~Coalescer() = default;

namespace {

// The part of a packet's IP header that every member must share: IPv4 TOS,
// flags (DF) and TTL; IPv6 version, traffic class, flow label and hop limit.
bool sameIPFields(const std::uint8_t* a, const std::uint8_t* b, bool v6) {
  if (v6) return std::memcmp(a, b, 4) == 0 && a[7] == b[7];
  return a[1] == b[1] && (a[6] >> 5) == (b[6] >> 5) && a[8] == b[8];
}

bool checksumValid(std::span<const std::uint8_t> p, const Layout& l) {
  std::size_t l4Length = p.size() - l.ipLen;
  return onesSum(p.subspan(l.ipLen), pseudoSum(p.data(), l.v6, l.proto, l4Length)) == 0xffff;
}

}  // namespace

std::span<const CoalescedWrite> Coalescer::plan(std::span<const carrier::Packet> batch) {
  const std::size_t n = std::min<std::size_t>(batch.size(), UINT16_MAX);
  writes_.clear();
  members_.clear();
  memberFrom_.clear();

  std::vector<Group>& groups = groups_;
  groups.clear();
  std::vector<std::int32_t>& groupOf = groupOf_;
  groupOf.assign(n, -1);
  std::vector<std::uint16_t>& next = next_;
  next.assign(n, 0);
  std::array<std::int32_t, kOpenGroups> open;
  open.fill(-1);
  std::size_t openNext = 0;  // the slot to reuse when all are taken

  for (std::size_t i = 0; i < n; ++i) {
    std::span<const std::uint8_t> p = batch[i].bytes();
    Candidate c;
    if (!parseIP(p, c.layout)) continue;
    const Layout& l = c.layout;
    const bool tcp = l.proto == kTCP;
    if (!tcp && !(l.proto == kUDP && udp_)) continue;
    // Another protocol behind IPv6 (an extension header) has no flow here.
    if (tcp ? l.ipLen + kTCPMin > p.size() : l.ipLen + kUDPLen > p.size()) continue;
    c.key = flowKey(p.data(), l);
    c.layout.l4Len = tcp ? std::size_t(p[l.ipLen + 12] >> 4) * 4 : kUDPLen;
    if (c.layout.l4Len < kTCPMin && tcp) continue;
    if (l.ipLen + c.layout.l4Len > p.size()) continue;
    c.payload = p.size() - l.ipLen - c.layout.l4Len;
    const std::uint8_t* th = p.data() + l.ipLen;
    if (tcp) {
      c.seq = load32(th + 4);
      c.flags = th[13];
    }
    c.joinable = c.payload > 0 && p.size() <= maxPacket_ && (l.v6 || (p[0] == 0x45 && (load16(p.data() + 6) & 0x3fff) == 0 &&
                                            onesSum(p.first(kIPv4Min)) == 0xffff)) &&
                 (!tcp || !(c.flags & (kSYN | kRST | kURG))) &&
                 (tcp || load16(th + 4) == p.size() - l.ipLen) && (tcp || load16(th + 6) != 0) &&
                 checksumValid(p, l);

    // The flow's open group, if any.
    std::int32_t* slot = nullptr;
    for (auto& s : open) {
      if (s >= 0 && groups[std::size_t(s)].key == c.key && groups[std::size_t(s)].layout.v6 == l.v6) {
        slot = &s;
        break;
      }
    }
    if (slot && c.joinable) {
      Group& g = groups[std::size_t(*slot)];
      const std::uint8_t* head = batch[g.first].data();
      bool ok = !g.closed && g.count < kMaxCoalesced && c.layout.l4Len == g.layout.l4Len &&
                c.payload <= g.gsoSize && sameIPFields(head, p.data(), l.v6) &&
                g.layout.ipLen + g.layout.l4Len + g.payload + c.payload <= (l.v6 ? 65535 + kIPv6Len : 65535);
      if (ok && !l.v6) ok = load16(p.data() + 4) == std::uint16_t(load16(head + 4) + g.count);
      if (ok && tcp) {
        const std::uint8_t* hth = head + g.layout.ipLen;
        // Acknowledgement, header length, flags but PSH and FIN, window,
        // and every option byte: equal. No CWR but in the first.
        ok = c.seq == g.nextSeq && !(c.flags & kCWR) && std::memcmp(hth + 8, th + 8, 5) == 0 &&
             ((hth[13] ^ c.flags) & std::uint8_t(~(kPSH | kFIN | kCWR))) == 0 &&
             std::memcmp(hth + 14, th + 14, 2) == 0 &&
             std::memcmp(hth + kTCPMin, th + kTCPMin, c.layout.l4Len - kTCPMin) == 0;
      }
      if (ok) {
        next[g.last] = std::uint16_t(i);
        g.last = std::uint16_t(i);
        ++g.count;
        g.payload += c.payload;
        g.nextSeq += std::uint32_t(c.payload);
        groupOf[i] = *slot;
        // A shorter packet or one that pushes ends the group, as in GRO.
        if (c.payload < g.gsoSize || (c.flags & (kPSH | kFIN))) g.closed = true;
        g.endFlags |= c.flags & (kPSH | kFIN);
        continue;
      }
    }
    if (slot) {
      // The flow goes on in a new group (or alone): the old one takes
      // nothing more, so nothing of this flow overtakes this packet.
      groups[std::size_t(*slot)].closed = true;
      *slot = -1;
    }
    if (!c.joinable) continue;
    Group g;
    g.key = c.key;
    g.layout = c.layout;
    g.first = g.last = std::uint16_t(i);
    g.gsoSize = c.payload;
    g.payload = c.payload;
    g.nextSeq = c.seq + std::uint32_t(c.payload);
    g.endFlags = c.flags & (kPSH | kFIN);
    g.closed = tcp && (c.flags & (kPSH | kFIN));
    groupOf[i] = std::int32_t(groups.size());
    groups.push_back(g);
    if (!slot) {
      slot = &open[openNext];
      openNext = (openNext + 1) % kOpenGroups;
      if (*slot >= 0) groups[std::size_t(*slot)].closed = true;
    }
    *slot = groupOf[i];
  }

  for (std::size_t i = 0; i < n; ++i) {
    CoalescedWrite w;
    w.first = std::uint16_t(i);
    memberFrom_.push_back(std::uint32_t(members_.size()));
    if (groupOf[i] < 0) {
      members_.push_back(std::uint16_t(i));
      writes_.push_back(w);
      continue;
    }
    Group& g = groups[std::size_t(groupOf[i])];
    if (g.first != i) {
      memberFrom_.pop_back();
      continue;
    }
    w.count = g.count;
    for (std::uint16_t m = g.first, k = 0; k < g.count; ++k, m = next[m]) members_.push_back(m);
    if (g.count > 1) {
      const Layout& l = g.layout;
      const std::uint8_t* p = batch[i].data();
      const std::size_t headers = l.ipLen + l.l4Len;
      const std::size_t total = headers + g.payload;
      std::memcpy(w.head.data(), p, headers);
      std::uint8_t* d = w.head.data();
      if (l.v6) {
        store16(d + 4, std::uint16_t(total - kIPv6Len));
      } else {
        store16(d + 2, std::uint16_t(total));
        setIPv4Checksum(d, l.ipLen);
      }
      std::uint8_t* th = d + l.ipLen;
      const bool tcp = l.proto == kTCP;
      const std::size_t csumAt = tcp ? kTCPChecksumAt : kUDPChecksumAt;
      if (tcp) th[13] |= g.endFlags;
      else store16(th + 4, std::uint16_t(total - l.ipLen));
      // A partial checksum: the pseudo-header's sum, which the kernel
      // completes for every segment it makes of this.
      store16(th + csumAt, fold16(pseudoSum(d, l.v6, l.proto, total - l.ipLen)));
      w.headLen = std::uint16_t(headers);
      w.vnet.flags = VnetHeader::kNeedsCsum;
      w.vnet.gsoType = tcp ? (l.v6 ? VnetHeader::kGsoTCPv6 : VnetHeader::kGsoTCPv4) : VnetHeader::kGsoUDPL4;
      if (tcp && (th[13] & kCWR)) w.vnet.gsoType |= VnetHeader::kGsoECN;
      w.vnet.hdrLen = std::uint16_t(headers);
      w.vnet.gsoSize = std::uint16_t(g.gsoSize);
      w.vnet.csumStart = std::uint16_t(l.ipLen);
      w.vnet.csumOffset = std::uint16_t(csumAt);
    }
    writes_.push_back(w);
  }
  return writes_;
}

std::span<const std::uint16_t> Coalescer::members(const CoalescedWrite& w) const {
  std::size_t idx = std::size_t(&w - writes_.data());
  return std::span<const std::uint16_t>(members_).subspan(memberFrom_[idx], w.count);
}

std::vector<std::uint8_t> Coalescer::assemble(const CoalescedWrite& w, std::span<const carrier::Packet> batch) const {
  auto m = members(w);
  std::size_t total = kVnetHeaderLen + (w.count == 1 ? batch[m[0]].size() : w.headLen);
  if (w.count > 1) {
    for (std::uint16_t i : m) total += batch[i].size() - payloadOffset(w);
  }
  std::vector<std::uint8_t> out(total);
  w.vnet.encode(std::span<std::uint8_t, kVnetHeaderLen>(out.data(), kVnetHeaderLen));
  std::uint8_t* at = out.data() + kVnetHeaderLen;
  auto put = [&](std::span<const std::uint8_t> b) {
    if (!b.empty()) std::memcpy(at, b.data(), b.size());
    at += b.size();
  };
  if (w.count == 1) {
    put(batch[m[0]].bytes());
    return out;
  }
  put(std::span(w.head).first(w.headLen));
  for (std::uint16_t i : m) put(batch[i].bytes().subspan(payloadOffset(w)));
  return out;
}

}  // namespace marlevo::netdev
