#include "tcpip/wire.hpp"

#include <algorithm>
#include <cstring>

#include "tcpip/checksum.hpp"

namespace marlevo::tcpip {

namespace {

void addPseudo(Checksum& c, const Address& src, const Address& dst, std::uint8_t protocol, std::size_t length) {
  c.add(src.data(), src.size());
  c.add(dst.data(), dst.size());
  if (src.family == 4) {
    c.add16(protocol);
    c.add16(std::uint16_t(length));
  } else {
    c.add32(std::uint32_t(length));
    c.add16(protocol);
  }
}

Malformed parseIPv4(std::span<const std::uint8_t> b, IPPacket& out) {
  if (b.size() < kIPv4Header) return Malformed::ipHeader;
  std::size_t ihl = std::size_t(b[0] & 0x0f) * 4;
  std::size_t total = load16(&b[2]);
  if (ihl < kIPv4Header || total < ihl || total > b.size()) return Malformed::ipHeader;
  Checksum c;
  c.add(b.data(), ihl);
  if (!c.verifies()) return Malformed::ipHeader;
  out.family = 4;
  out.src = Address::v4(&b[12]);
  out.dst = Address::v4(&b[16]);
  out.protocol = b[9];
  out.headerSize = ihl;
  out.whole = b.first(total);
  out.payload = b.subspan(ihl, total - ihl);
  std::uint16_t frag = load16(&b[6]);
  out.moreFragments = (frag & 0x2000) != 0;
  out.fragmentOffset = std::uint32_t(frag & 0x1fff) * 8;
  out.fragment = out.moreFragments || out.fragmentOffset != 0;
  out.fragmentID = load16(&b[4]);
  return Malformed::none;
}

Malformed parseIPv6(std::span<const std::uint8_t> b, IPPacket& out) {
  if (b.size() < kIPv6Header) return Malformed::ipHeader;
  std::size_t total = kIPv6Header + load16(&b[4]);
  // A zero payload length with data behind it would be a jumbogram.
  if (total > b.size()) return Malformed::ipHeader;
  out.family = 6;
  out.src = Address::v6(&b[8]);
  out.dst = Address::v6(&b[24]);
  out.whole = b.first(total);
  std::uint8_t next = b[6];
  std::size_t off = kIPv6Header;
  for (;;) {
    if (next == 0 || next == 43 || next == 60) {
      if (off + 8 > total) return Malformed::extension;
      std::size_t len = (std::size_t(b[off + 1]) + 1) * 8;
      if (off + len > total) return Malformed::extension;
      next = b[off];
      off += len;
      continue;
    }
    if (next == 44) {
      if (out.fragment || off + 8 > total) return Malformed::extension;
      std::uint16_t fo = load16(&b[off + 2]);
      out.fragment = true;
      out.unfragmentable = off;
      out.fragmentNext = b[off];
      out.fragmentOffset = std::uint32_t(fo & 0xfff8);
      out.moreFragments = (fo & 1) != 0;
      out.fragmentID = load32(&b[off + 4]);
      next = b[off];
      off += 8;
      // Headers after a non-first fragment's header are not there.
      if (out.fragmentOffset != 0) break;
      continue;
    }
    break;
  }
  out.protocol = next;
  out.headerSize = off;
  out.payload = b.subspan(off, total - off);
  return Malformed::none;
}

void parseOptions(const std::uint8_t* p, std::size_t n, TCPHeader& out) {
  std::size_t i = 0;
  while (i < n) {
    std::uint8_t kind = p[i];
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= n) break;
    std::size_t len = p[i + 1];
    if (len < 2 || i + len > n) break;
    const std::uint8_t* v = p + i + 2;
    switch (kind) {
      case 2:
        if (len == 4) out.mss = load16(v);
        break;
      case 3:
        if (len == 3) out.wscale = std::int8_t(std::min<int>(v[0], 14));
        break;
      case 4:
        if (len == 2) out.sackPermitted = true;
        break;
      case 5:
        if (len >= 10 && (len - 2) % 8 == 0) {
          std::size_t blocks = std::min<std::size_t>((len - 2) / 8, out.sack.size());
          for (std::size_t k = 0; k < blocks; ++k) out.sack[k] = {load32(v + 8 * k), load32(v + 8 * k + 4)};
          out.sackCount = std::uint8_t(blocks);
        }
        break;
      case 8:
        if (len == 10) {
          out.timestamp = true;
          out.tsVal = load32(v);
          out.tsEcr = load32(v + 4);
        }
        break;
      default:
        break;
    }
    i += len;
  }
}

}  // namespace

Malformed parseIP(std::span<const std::uint8_t> bytes, IPPacket& out) {
  out = IPPacket{};
  if (bytes.empty()) return Malformed::ipHeader;
  switch (bytes[0] >> 4) {
    case 4:
      return parseIPv4(bytes, out);
    case 6:
      return parseIPv6(bytes, out);
    default:
      return Malformed::ipHeader;
  }
}

Malformed parseTCP(const IPPacket& ip, TCPHeader& out) {
  out = TCPHeader{};
  auto b = ip.payload;
  if (b.size() < kTCPHeader) return Malformed::transport;
  std::size_t off = std::size_t(b[12] >> 4) * 4;
  if (off < kTCPHeader || off > b.size()) return Malformed::transport;
  Checksum c;
  addPseudo(c, ip.src, ip.dst, kProtoTCP, b.size());
  c.add(b);
  if (!c.verifies()) return Malformed::checksum;
  out.srcPort = load16(&b[0]);
  out.dstPort = load16(&b[2]);
  out.seq = load32(&b[4]);
  out.ack = load32(&b[8]);
  out.flags = b[13] & 0x3f;
  out.window = load16(&b[14]);
  parseOptions(&b[kTCPHeader], off - kTCPHeader, out);
  out.payload = b.subspan(off);
  return Malformed::none;
}

Malformed parseUDP(const IPPacket& ip, UDPHeader& out) {
  out = UDPHeader{};
  auto b = ip.payload;
  if (b.size() < kUDPHeader) return Malformed::transport;
  std::size_t len = load16(&b[4]);
  if (len < kUDPHeader || len > b.size()) return Malformed::transport;
  std::uint16_t sum = load16(&b[6]);
  if (sum != 0 || ip.family == 6) {
    if (sum == 0) return Malformed::checksum;
    Checksum c;
    addPseudo(c, ip.src, ip.dst, kProtoUDP, len);
    c.add(b.data(), len);
    if (!c.verifies()) return Malformed::checksum;
  }
  out.srcPort = load16(&b[0]);
  out.dstPort = load16(&b[2]);
  out.payload = b.subspan(kUDPHeader, len - kUDPHeader);
  return Malformed::none;
}

std::size_t tcpOptionsSize(const TCPSegment& s) {
  std::size_t n = 0;
  if (s.mss) n += 4;
  if (s.timestamp) n += 12;  // a SACK-permitted option takes the place of its padding
  else if (s.sackPermitted) n += 4;
  if (s.wscale >= 0) n += 4;
  if (s.sackCount && n + 12 <= kTCPMaxOptions) n += 4 + 8 * std::min<std::size_t>(s.sackCount, (kTCPMaxOptions - n - 4) / 8);
  return n;
}

namespace {

// Options in the order Linux writes them; returns their size.
std::size_t writeOptions(std::uint8_t* p, const TCPSegment& s) {
  std::size_t n = 0;
  if (s.mss) {
    p[n++] = 2;
    p[n++] = 4;
    store16(p + n, s.mss);
    n += 2;
  }
  if (s.timestamp) {
    if (s.sackPermitted) {
      p[n++] = 4;
      p[n++] = 2;
    } else {
      p[n++] = 1;
      p[n++] = 1;
    }
    p[n++] = 8;
    p[n++] = 10;
    store32(p + n, s.tsVal);
    store32(p + n + 4, s.tsEcr);
    n += 8;
  } else if (s.sackPermitted) {
    p[n++] = 1;
    p[n++] = 1;
    p[n++] = 4;
    p[n++] = 2;
  }
  if (s.wscale >= 0) {
    p[n++] = 1;
    p[n++] = 3;
    p[n++] = 3;
    p[n++] = std::uint8_t(s.wscale);
  }
  if (s.sackCount && n + 12 <= kTCPMaxOptions) {
    std::size_t room = (kTCPMaxOptions - n - 4) / 8;
    std::size_t blocks = std::min<std::size_t>(s.sackCount, room);
    p[n++] = 1;
    p[n++] = 1;
    p[n++] = 5;
    p[n++] = std::uint8_t(2 + 8 * blocks);
    for (std::size_t k = 0; k < blocks; ++k) {
      store32(p + n, s.sack[k].start);
      store32(p + n + 4, s.sack[k].end);
      n += 8;
    }
  }
  return n;
}

}  // namespace

std::size_t writeIPHeader(std::uint8_t* out, const Address& src, const Address& dst, std::uint8_t protocol,
                          std::size_t transportSize, std::uint16_t ipID, bool dontFragment) {
  if (src.family == 4) {
    out[0] = 0x45;
    out[1] = 0;
    store16(out + 2, std::uint16_t(kIPv4Header + transportSize));
    store16(out + 4, ipID);
    store16(out + 6, dontFragment ? 0x4000 : 0);
    out[8] = 64;
    out[9] = protocol;
    out[10] = out[11] = 0;
    std::memcpy(out + 12, src.data(), 4);
    std::memcpy(out + 16, dst.data(), 4);
    Checksum c;
    c.add(out, kIPv4Header);
    store16(out + 10, c.value());
    return kIPv4Header;
  }
  out[0] = 0x60;
  out[1] = out[2] = out[3] = 0;
  store16(out + 4, std::uint16_t(transportSize));
  out[6] = protocol;
  out[7] = 64;
  std::memcpy(out + 8, src.data(), 16);
  std::memcpy(out + 24, dst.data(), 16);
  return kIPv6Header;
}

std::size_t writeTCP(std::uint8_t* out, const Tuple& t, const TCPSegment& s, std::span<const std::uint8_t> a,
                     std::span<const std::uint8_t> b, std::uint16_t ipID) {
  std::size_t ih = ipHeaderSize(t.local.family);
  std::uint8_t* tcp = out + ih;
  std::size_t opt = writeOptions(tcp + kTCPHeader, s);
  while (opt % 4) tcp[kTCPHeader + opt++] = 0;
  std::size_t hl = kTCPHeader + opt;
  std::size_t tlen = hl + a.size() + b.size();
  writeIPHeader(out, t.local, t.remote, kProtoTCP, tlen, ipID, true);
  store16(tcp, t.localPort);
  store16(tcp + 2, t.remotePort);
  store32(tcp + 4, s.seq);
  store32(tcp + 8, s.ack);
  tcp[12] = std::uint8_t((hl / 4) << 4);
  tcp[13] = s.flags;
  store16(tcp + 14, s.window);
  tcp[16] = tcp[17] = 0;
  tcp[18] = tcp[19] = 0;
  Checksum c;
  addPseudo(c, t.local, t.remote, kProtoTCP, tlen);
  c.add(tcp, hl);
  // The payload is summed as it is copied in.
  if (!a.empty()) c.copyAndAdd(tcp + hl, a.data(), a.size());
  if (!b.empty()) c.copyAndAdd(tcp + hl + a.size(), b.data(), b.size());
  store16(tcp + 16, c.value());
  return ih + tlen;
}

std::size_t writeUDP(std::uint8_t* out, const Address& src, std::uint16_t srcPort, const Address& dst,
                     std::uint16_t dstPort, std::span<const std::uint8_t> payload, std::uint16_t ipID) {
  std::size_t ih = ipHeaderSize(src.family);
  std::size_t ulen = kUDPHeader + payload.size();
  writeIPHeader(out, src, dst, kProtoUDP, ulen, ipID, false);
  std::uint8_t* u = out + ih;
  store16(u, srcPort);
  store16(u + 2, dstPort);
  store16(u + 4, std::uint16_t(ulen));
  u[6] = u[7] = 0;
  if (!payload.empty()) std::memcpy(u + kUDPHeader, payload.data(), payload.size());
  Checksum c;
  addPseudo(c, src, dst, kProtoUDP, ulen);
  c.add(u, ulen);
  std::uint16_t sum = c.value();
  store16(u + 6, sum == 0 ? 0xffff : sum);
  return ih + ulen;
}

}  // namespace marlevo::tcpip
