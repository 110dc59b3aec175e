#include "core/netaddr.hpp"

#include <charconv>
#include <cstring>

namespace marlevo {

namespace {

constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

Error parseError(std::string_view text, std::string_view why) {
  return Error::make("ParseAddr(\"" + std::string(text) + "\"): " + std::string(why));
}

// Four decimal parts without leading zeros, each 0..255.
bool parseDotted(std::string_view s, std::uint8_t out[4]) {
  int part = 0;
  std::size_t i = 0;
  while (part < 4) {
    std::size_t start = i;
    unsigned v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + unsigned(s[i] - '0');
      if (v > 255 || i - start >= 3) return false;
      ++i;
    }
    std::size_t len = i - start;
    if (len == 0 || (len > 1 && s[start] == '0')) return false;
    out[part++] = std::uint8_t(v);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  return i == s.size();
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool parseV6(std::string_view s, std::array<std::uint8_t, 16>& out) {
  out.fill(0);
  int ellipsis = -1;  // byte index where "::" stands
  std::size_t i = 0;
  int n = 0;  // bytes written
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (i == s.size()) return true;
  }
  while (n < 16) {
    // An embedded IPv4 address may end the text.
    std::size_t start = i;
    unsigned v = 0;
    int digits = 0;
    while (i < s.size() && hexValue(s[i]) >= 0) {
      v = v * 16 + unsigned(hexValue(s[i]));
      ++digits;
      ++i;
      if (digits > 4) return false;
    }
    if (digits == 0) return false;
    if (i < s.size() && s[i] == '.') {
      if (ellipsis < 0 && n != 12) return false;
      if (n + 4 > 16) return false;
      std::uint8_t v4[4];
      if (!parseDotted(s.substr(start), v4)) return false;
      std::memcpy(out.data() + n, v4, 4);
      n += 4;
      i = s.size();
      break;
    }
    out[n] = std::uint8_t(v >> 8);
    out[n + 1] = std::uint8_t(v);
    n += 2;
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    ++i;
    if (i == s.size()) return false;  // trailing single colon
    if (s[i] == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = n;
      ++i;
      if (i == s.size()) break;
    }
  }
  if (i != s.size()) return false;
  if (n < 16) {
    if (ellipsis < 0) return false;
    int tail = n - ellipsis;
    std::memmove(out.data() + 16 - tail, out.data() + ellipsis, std::size_t(tail));
    std::memset(out.data() + ellipsis, 0, std::size_t(16 - tail - ellipsis));
  } else if (ellipsis >= 0 && ellipsis != n) {
    // "::" must stand for at least one group.
    return false;
  } else if (ellipsis == n && n == 16) {
    return false;
  }
  return true;
}

void appendDotted(std::string& out, const std::uint8_t* b) {
  char buf[4];
  for (int i = 0; i < 4; ++i) {
    if (i) out.push_back('.');
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, unsigned(b[i]));
    out.append(buf, p);
  }
}

}  // namespace

IPAddr IPAddr::v4(std::array<std::uint8_t, 4> b) {
  IPAddr a;
  std::memcpy(a.bytes_.data(), kMappedPrefix.data(), 12);
  std::memcpy(a.bytes_.data() + 12, b.data(), 4);
  a.family_ = 4;
  return a;
}

IPAddr IPAddr::v4(std::uint32_t h) {
  return v4({std::uint8_t(h >> 24), std::uint8_t(h >> 16), std::uint8_t(h >> 8), std::uint8_t(h)});
}

IPAddr IPAddr::v6(const std::array<std::uint8_t, 16>& b, std::string zone) {
  IPAddr a;
  a.bytes_ = b;
  a.family_ = 6;
  a.zone_ = std::move(zone);
  return a;
}

Result<IPAddr> IPAddr::parse(std::string_view text) {
  if (text.empty()) return fail(parseError(text, "empty address"));
  if (text.find(':') == std::string_view::npos) {
    std::uint8_t b[4];
    if (!parseDotted(text, b)) return fail(parseError(text, "invalid IPv4 address"));
    return v4({b[0], b[1], b[2], b[3]});
  }
  std::string_view body = text;
  std::string zone;
  if (auto pct = text.find('%'); pct != std::string_view::npos) {
    body = text.substr(0, pct);
    zone = std::string(text.substr(pct + 1));
    if (zone.empty()) return fail(parseError(text, "zone must be a non-empty string"));
  }
  std::array<std::uint8_t, 16> b;
  if (!parseV6(body, b)) return fail(parseError(text, "invalid IPv6 address"));
  return v6(b, std::move(zone));
}

bool IPAddr::is4In6() const {
  return is6() && std::memcmp(bytes_.data(), kMappedPrefix.data(), 12) == 0;
}

IPAddr IPAddr::unmap() const {
  if (!is4In6()) return *this;
  return v4(as4());
}

IPAddr IPAddr::withoutZone() const {
  IPAddr a = *this;
  a.zone_.clear();
  return a;
}

std::array<std::uint8_t, 4> IPAddr::as4() const {
  return {bytes_[12], bytes_[13], bytes_[14], bytes_[15]};
}

std::uint32_t IPAddr::v4HostOrder() const {
  return std::uint32_t(bytes_[12]) << 24 | std::uint32_t(bytes_[13]) << 16 | std::uint32_t(bytes_[14]) << 8 |
         std::uint32_t(bytes_[15]);
}

bool IPAddr::isUnspecified() const {
  IPAddr u = unmap();
  if (u.is4()) return u.v4HostOrder() == 0;
  if (!u.is6()) return false;
  for (auto b : u.bytes_)
    if (b) return false;
  return true;
}

bool IPAddr::isLoopback() const {
  IPAddr u = unmap();
  if (u.is4()) return u.bytes_[12] == 127;
  if (!u.is6()) return false;
  for (int i = 0; i < 15; ++i)
    if (u.bytes_[std::size_t(i)]) return false;
  return u.bytes_[15] == 1;
}

bool IPAddr::isMulticast() const {
  IPAddr u = unmap();
  if (u.is4()) return (u.bytes_[12] & 0xf0) == 0xe0;
  return u.is6() && u.bytes_[0] == 0xff;
}

bool IPAddr::isLinkLocalUnicast() const {
  IPAddr u = unmap();
  if (u.is4()) return u.bytes_[12] == 169 && u.bytes_[13] == 254;
  return u.is6() && u.bytes_[0] == 0xfe && (u.bytes_[1] & 0xc0) == 0x80;
}

bool IPAddr::isLinkLocalMulticast() const {
  IPAddr u = unmap();
  if (u.is4()) return u.bytes_[12] == 224 && u.bytes_[13] == 0 && u.bytes_[14] == 0;
  return u.is6() && u.bytes_[0] == 0xff && (u.bytes_[1] & 0x0f) == 0x02;
}

bool IPAddr::isPrivate() const {
  IPAddr u = unmap();
  if (u.is4()) {
    auto a = u.bytes_[12], b = u.bytes_[13];
    return a == 10 || (a == 172 && (b & 0xf0) == 16) || (a == 192 && b == 168);
  }
  return u.is6() && (u.bytes_[0] & 0xfe) == 0xfc;
}

bool IPAddr::isLimitedBroadcast() const {
  IPAddr u = unmap();
  return u.is4() && u.v4HostOrder() == 0xffffffffu;
}

bool IPAddr::isGlobalUnicast() const {
  if (!valid()) return false;
  IPAddr u = unmap();
  if (u.isLimitedBroadcast()) return false;
  return !u.isUnspecified() && !u.isLoopback() && !u.isMulticast() && !u.isLinkLocalUnicast();
}

std::string IPAddr::toString() const {
  std::string out;
  if (!valid()) return "invalid IP";
  if (is4()) {
    out.reserve(15);
    appendDotted(out, bytes_.data() + 12);
    return out;
  }
  if (is4In6()) {
    out = "::ffff:";
    appendDotted(out, bytes_.data() + 12);
  } else {
    // The longest run of two or more zero groups becomes "::" (the first on a tie).
    int bestStart = -1, bestLen = 0;
    for (int i = 0; i < 8;) {
      if (bytes_[std::size_t(2 * i)] == 0 && bytes_[std::size_t(2 * i + 1)] == 0) {
        int j = i;
        while (j < 8 && bytes_[std::size_t(2 * j)] == 0 && bytes_[std::size_t(2 * j + 1)] == 0) ++j;
        if (j - i > bestLen && j - i >= 2) {
          bestStart = i;
          bestLen = j - i;
        }
        i = j;
      } else {
        ++i;
      }
    }
    static constexpr char hex[] = "0123456789abcdef";
    for (int i = 0; i < 8; ++i) {
      if (i == bestStart) {
        out += "::";
        i += bestLen - 1;
        continue;
      }
      if (i > 0 && !(bestStart >= 0 && i == bestStart + bestLen)) out.push_back(':');
      unsigned g = unsigned(bytes_[std::size_t(2 * i)]) << 8 | bytes_[std::size_t(2 * i + 1)];
      bool started = false;
      for (int shift = 12; shift >= 0; shift -= 4) {
        unsigned d = (g >> shift) & 0xf;
        if (d || started || shift == 0) {
          out.push_back(hex[d]);
          started = true;
        }
      }
    }
  }
  if (!zone_.empty()) {
    out.push_back('%');
    out += zone_;
  }
  return out;
}

std::strong_ordering operator<=>(const IPAddr& a, const IPAddr& b) {
  if (auto c = a.family_ <=> b.family_; c != 0) return c;
  if (int c = std::memcmp(a.bytes_.data(), b.bytes_.data(), 16); c != 0) return c <=> 0;
  return a.zone_ <=> b.zone_;
}

Result<Prefix> Prefix::parse(std::string_view text) {
  auto slash = text.rfind('/');
  auto err = [&](std::string_view why) {
    return fail(Error::make("netip.ParsePrefix(\"" + std::string(text) + "\"): " + std::string(why)));
  };
  if (slash == std::string_view::npos) return err("no '/'");
  auto addr = IPAddr::parse(text.substr(0, slash));
  if (!addr) return err(addr.error().text());
  if (!addr->zone().empty()) return err("IPv6 zones cannot be present in a prefix");
  std::string_view bitsText = text.substr(slash + 1);
  // Plain decimal digits only: from_chars alone would take a sign ("-0").
  int bits = -1;
  auto [p, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
  if (bitsText.empty() || bitsText[0] < '0' || bitsText[0] > '9' || ec != std::errc{} ||
      p != bitsText.data() + bitsText.size() || (bitsText.size() > 1 && bitsText[0] == '0')) {
    return err("bad bits after slash: \"" + std::string(bitsText) + "\"");
  }
  int max = addr->is4() ? 32 : 128;
  if (bits < 0 || bits > max) return err("prefix length out of range");
  return Prefix(*addr, bits);
}

Prefix Prefix::masked() const {
  if (!valid()) return *this;
  auto b = addr_.as16();
  int offset = addr_.is4() ? 96 : 0;
  for (int i = 0; i < 128; ++i) {
    if (i >= offset + bits_) b[std::size_t(i / 8)] &= std::uint8_t(~(0x80u >> (i % 8)));
  }
  IPAddr a = addr_.is4() ? IPAddr::v4({b[12], b[13], b[14], b[15]}) : IPAddr::v6(b);
  return Prefix(a, bits_);
}

bool Prefix::contains(const IPAddr& ip) const {
  if (!valid() || !ip.valid() || ip.is4() != addr_.is4() || !ip.zone().empty()) return false;
  auto a = addr_.as16(), b = ip.as16();
  int offset = addr_.is4() ? 96 : 0;
  int full = (offset + bits_) / 8, rest = (offset + bits_) % 8;
  if (std::memcmp(a.data(), b.data(), std::size_t(full)) != 0) return false;
  if (rest == 0) return true;
  std::uint8_t mask = std::uint8_t(0xff00u >> rest);
  return (a[std::size_t(full)] & mask) == (b[std::size_t(full)] & mask);
}

bool Prefix::overlaps(const Prefix& o) const {
  if (!valid() || !o.valid() || addr_.is4() != o.addr_.is4()) return false;
  int bits = std::min(bits_, o.bits_);
  return Prefix(addr_, bits).masked() == Prefix(o.addr_, bits).masked();
}

std::string Prefix::toString() const {
  if (!valid()) return "invalid Prefix";
  return addr_.toString() + "/" + std::to_string(bits_);
}

Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hp) {
  auto addrErr = [&](std::string_view why) {
    return fail(Error::make("address " + std::string(hp) + ": " + std::string(why)));
  };
  // The port starts after the last colon; a bracketed host must end just
  // before it, so "[::1]:80:90" has one colon too many.
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return addrErr("missing port in address");
  std::string_view host;
  std::size_t j = 0, k = 0;
  if (hp[0] == '[') {
    auto end = hp.find(']');
    if (end == std::string_view::npos) return addrErr("missing ']' in address");
    if (end + 1 == hp.size()) return addrErr("missing port in address");
    if (end + 1 != colon) {
      return addrErr(hp[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return addrErr("too many colons in address");
  }
  if (hp.find('[', j) != std::string_view::npos) return addrErr("unexpected '[' in address");
  if (hp.find(']', k) != std::string_view::npos) return addrErr("unexpected ']' in address");
  return std::pair{std::string(host), std::string(hp.substr(colon + 1))};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  // Built by appending: GCC 12 misreports "[" + string + "]:" under -O3.
  bool bracket = host.find(':') != std::string_view::npos;
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  if (bracket) out.push_back('[');
  out.append(host);
  if (bracket) out.push_back(']');
  out.push_back(':');
  out.append(port);
  return out;
}

Result<AddrPort> AddrPort::parse(std::string_view text) {
  auto err = [&](std::string_view why) {
    return fail(Error::make("invalid address \"" + std::string(text) + "\": " + std::string(why)));
  };
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return err("not an ip:port");
  std::string_view host = text.substr(0, colon), portText = text.substr(colon + 1);
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  if (portText.empty()) return err("missing port");
  unsigned port = 0;
  auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc{} || p != portText.data() + portText.size() || port > 65535) return err("invalid port");
  auto addr = IPAddr::parse(host);
  if (!addr) return err(addr.error().text());
  // IPv6 needs brackets; IPv4 must not have them.
  if (addr->is6() != bracketed) return err(addr->is6() ? "IPv6 address needs brackets" : "unexpected brackets");
  return AddrPort(*addr, std::uint16_t(port));
}

std::string AddrPort::toString() const {
  if (!valid()) return "invalid AddrPort";
  return joinHostPort(addr_.toString(), std::to_string(port_));
}

}  // namespace marlevo

std::size_t std::hash<marlevo::IPAddr>::operator()(const marlevo::IPAddr& a) const noexcept {
  auto b = a.as16();
  std::uint64_t h1, h2;
  std::memcpy(&h1, b.data(), 8);
  std::memcpy(&h2, b.data() + 8, 8);
  return std::hash<std::uint64_t>{}(h1 * 0x9e3779b97f4a7c15ull ^ h2) ^ std::hash<std::string>{}(a.zone()) ^
         (a.is4() ? 0x55 : 0);
}
