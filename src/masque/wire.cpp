#include "masque/wire.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "http/h3/frame.hpp"
#include "masque/errors.hpp"

namespace marlevo::masque {

namespace h3 = http::h3;

// ---- Addresses and profile ------------------------------------------------

bool validAddresses(std::span<const IPAddr> addrs) {
  if (addrs.empty() || addrs.size() > kMaxAddresses) return false;
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    const IPAddr& a = addrs[i];
    if (!a.isGlobalUnicast() || a.is4In6() || !a.zone().empty()) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (addrs[j] == a) return false;
    }
  }
  return true;
}

namespace {

std::uint8_t fullPrefix(const IPAddr& a) { return a.is4() ? 32 : 128; }

}  // namespace

Profile newProfile(std::vector<IPAddr> addrs) {
  Profile p;
  bool any4 = std::any_of(addrs.begin(), addrs.end(), [](const IPAddr& a) { return a.is4(); });
  bool any6 = std::any_of(addrs.begin(), addrs.end(), [](const IPAddr& a) { return a.is6(); });
  if (any4) appendRoute(p.routes, IPAddr::v4(0, 0, 0, 0), IPAddr::v4(255, 255, 255, 255), 0);
  if (any6) {
    std::array<std::uint8_t, 16> ones;
    ones.fill(0xff);
    appendRoute(p.routes, IPAddr::v6({}), IPAddr::v6(ones), 0);
  }
  p.addrs = std::move(addrs);
  return p;
}

void appendAddress(Bytes& out, std::uint64_t requestID, const IPAddr& addr, std::uint8_t prefixLength) {
  h3::appendVarint(out, requestID);
  out.push_back(addr.is4() ? 4 : 6);
  out.insert(out.end(), addr.data(), addr.data() + addr.size());
  out.push_back(prefixLength);
}

void appendRoute(Bytes& out, const IPAddr& start, const IPAddr& end, std::uint8_t protocol) {
  out.push_back(start.is4() ? 4 : 6);
  out.insert(out.end(), start.data(), start.data() + start.size());
  out.insert(out.end(), end.data(), end.data() + end.size());
  out.push_back(protocol);
}

Result<AddressEntry> parseAddress(std::span<const std::uint8_t>& in) {
  auto id = h3::readVarint(in);
  if (!id) return fail(errs::incompatibleCapsule());
  std::span<const std::uint8_t> rest = in.subspan(id->second);
  if (rest.empty() || (rest[0] != 4 && rest[0] != 6)) return fail(errs::incompatibleCapsule());
  std::size_t len = rest[0] == 4 ? 4 : 16;
  // The address and the prefix length after the version byte.
  if (rest.size() < 1 + len + 1) return fail(errs::incompatibleCapsule());
  const std::uint8_t* addr = rest.data() + 1;
  std::uint8_t prefix = rest[1 + len];
  if (prefix > len * 8) return fail(errs::incompatibleCapsule());
  std::size_t whole = prefix / 8;
  if (prefix % 8 != 0 && (addr[whole] & (0xff >> (prefix % 8))) != 0) return fail(errs::incompatibleCapsule());
  for (std::size_t i = whole + (prefix % 8 != 0 ? 1 : 0); i < len; ++i) {
    if (addr[i] != 0) return fail(errs::incompatibleCapsule());
  }

  AddressEntry e;
  e.requestID = id->first;
  e.prefixLength = prefix;
  if (len == 4) {
    e.addr = IPAddr::v4({addr[0], addr[1], addr[2], addr[3]});
  } else {
    std::array<std::uint8_t, 16> b;
    std::memcpy(b.data(), addr, 16);
    e.addr = IPAddr::v6(b);
  }
  in = rest.subspan(1 + len + 1);
  return e;
}

Bytes assignValue(const Profile& p) {
  Bytes out;
  for (const IPAddr& a : p.addrs) appendAddress(out, 0, a, fullPrefix(a));
  return out;
}

Bytes capsule(std::uint64_t type, std::span<const std::uint8_t> value) {
  Bytes out;
  h3::appendCapsule(out, type, value);
  return out;
}

// ---- Capsule-Protocol field (RFC 8941 item) ------------------------------

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLcalpha(char c) { return c >= 'a' && c <= 'z'; }
bool isAlpha(char c) { return isLcalpha(c) || (c >= 'A' && c <= 'Z'); }
// tchar of RFC 9110, plus ":" and "/" inside a token.
bool isTokenChar(char c) {
  return isAlpha(c) || isDigit(c) || std::string_view("!#$%&'*+-.^_`|~:/").find(c) != std::string_view::npos;
}

// Each consumes one construct from the front of `s`, false when it is
// malformed there.
bool parseNumber(std::string_view& s) {
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  std::size_t intStart = i;
  while (i < s.size() && isDigit(s[i])) ++i;
  std::size_t intDigits = i - intStart;
  if (intDigits == 0) return false;
  if (i < s.size() && s[i] == '.') {
    if (intDigits > 12) return false;
    std::size_t fracStart = ++i;
    while (i < s.size() && isDigit(s[i])) ++i;
    std::size_t fracDigits = i - fracStart;
    if (fracDigits < 1 || fracDigits > 3) return false;
  } else if (intDigits > 15) {
    return false;
  }
  s.remove_prefix(i);
  return true;
}

bool parseString(std::string_view& s) {
  std::size_t i = 1;  // past the opening quote
  while (i < s.size()) {
    char c = s[i++];
    if (c == '"') {
      s.remove_prefix(i);
      return true;
    }
    if (c == '\\') {
      if (i >= s.size() || (s[i] != '"' && s[i] != '\\')) return false;
      ++i;
    } else if (c < 0x20 || c > 0x7e) {
      return false;
    }
  }
  return false;
}

bool parseToken(std::string_view& s) {
  std::size_t i = 1;  // the first character is ALPHA or "*"
  while (i < s.size() && isTokenChar(s[i])) ++i;
  s.remove_prefix(i);
  return true;
}

bool parseByteSequence(std::string_view& s) {
  std::size_t close = s.find(':', 1);
  if (close == std::string_view::npos) return false;
  for (char c : s.substr(1, close - 1)) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '/' && c != '=') return false;
  }
  s.remove_prefix(close + 1);
  return true;
}

// A bare item; `isTrue` says whether it was the boolean true.
bool parseBareItem(std::string_view& s, bool& isTrue) {
  isTrue = false;
  if (s.empty()) return false;
  char c = s[0];
  if (c == '-' || isDigit(c)) return parseNumber(s);
  if (c == '"') return parseString(s);
  if (c == ':') return parseByteSequence(s);
  if (c == '?') {
    if (s.size() < 2 || (s[1] != '0' && s[1] != '1')) return false;
    isTrue = s[1] == '1';
    s.remove_prefix(2);
    return true;
  }
  if (isAlpha(c) || c == '*') return parseToken(s);
  return false;
}

bool parseParameters(std::string_view& s) {
  while (!s.empty() && s[0] == ';') {
    s.remove_prefix(1);
    while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
    if (s.empty() || (!isLcalpha(s[0]) && s[0] != '*')) return false;
    std::size_t i = 1;
    while (i < s.size() && (isLcalpha(s[i]) || isDigit(s[i]) || s[i] == '_' || s[i] == '-' || s[i] == '.' ||
                            s[i] == '*')) {
      ++i;
    }
    s.remove_prefix(i);
    if (!s.empty() && s[0] == '=') {
      s.remove_prefix(1);
      bool ignored;
      if (!parseBareItem(s, ignored)) return false;
    }
  }
  return true;
}

}  // namespace

bool capsuleHeader(std::string_view value) {
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  bool isTrue = false;
  if (!parseBareItem(value, isTrue) || !parseParameters(value)) return false;
  return isTrue && value.empty();
}

// ---- Client side: what the exit announces ---------------------------------

bool matchAddrs(const Profile& p, std::span<const std::uint8_t> value) {
  if (p.addrs.size() > kMaxAddresses) return false;
  std::array<bool, kMaxAddresses> seen{};
  std::size_t count = 0;
  while (!value.empty()) {
    auto e = parseAddress(value);
    if (!e || e->requestID != 0 || e->prefixLength != fullPrefix(e->addr)) return false;
    auto it = std::find(p.addrs.begin(), p.addrs.end(), e->addr);
    if (it == p.addrs.end()) return false;
    std::size_t i = std::size_t(it - p.addrs.begin());
    if (seen[i]) return false;
    seen[i] = true;
    ++count;
  }
  return count == p.addrs.size();
}

bool matchRoutes(const Profile& p, std::span<const std::uint8_t> value) {
  return std::equal(value.begin(), value.end(), p.routes.begin(), p.routes.end());
}

Status validate(const Profile& p, std::uint64_t type, std::span<const std::uint8_t> value) {
  bool ok = true;
  switch (type) {
    case kAddressAssign:
      ok = matchAddrs(p, value);
      break;
    case kRouteAdvertisement:
      ok = matchRoutes(p, value);
      break;
    case kAddressRequest:
      ok = false;
      break;
    default:
      break;
  }
  if (!ok) return fail(errs::incompatibleCapsule());
  return {};
}

// ---- Exit side: declining address requests --------------------------------

Result<Bytes> declineRequests(const Profile& p, std::span<const std::uint8_t> request) {
  struct Asked {
    std::uint64_t id;
    bool v4;
  };
  std::array<Asked, kMaxAddresses> asked;
  std::size_t n = 0;
  while (!request.empty()) {
    if (n == kMaxAddresses) return fail(errs::incompatibleCapsule());
    auto e = parseAddress(request);
    if (!e || e->requestID == 0) return fail(errs::incompatibleCapsule());
    for (std::size_t i = 0; i < n; ++i) {
      if (asked[i].id == e->requestID) return fail(errs::incompatibleCapsule());
    }
    asked[n++] = {e->requestID, e->addr.is4()};
  }
  if (n == 0) return fail(errs::incompatibleCapsule());

  std::size_t length = 0;
  for (std::size_t i = 0; i < n; ++i) length += h3::varintSize(asked[i].id) + 1 + (asked[i].v4 ? 4 : 16) + 1;
  for (const IPAddr& a : p.addrs) length += 1 + 1 + a.size() + 1;
  Bytes out;
  out.reserve(h3::varintSize(kAddressAssign) + h3::varintSize(length) + length);
  h3::appendVarint(out, kAddressAssign);
  h3::appendVarint(out, length);
  for (std::size_t i = 0; i < n; ++i) {
    static const std::array<std::uint8_t, 16> zero{};
    h3::appendVarint(out, asked[i].id);
    out.push_back(asked[i].v4 ? 4 : 6);
    out.insert(out.end(), zero.begin(), zero.begin() + (asked[i].v4 ? 4 : 16));
    out.push_back(asked[i].v4 ? 32 : 128);
  }
  for (const IPAddr& a : p.addrs) appendAddress(out, 0, a, fullPrefix(a));
  return out;
}

// ---- Reading capsules ------------------------------------------------------

namespace {
// A session reads a few small capsules in its life and then waits on the
// stream for as long as it lasts: its buffer starts small and grows only
// for a capsule that needs more, up to the largest kept whole (two 8-byte
// varints and the value).
constexpr std::size_t kFirstReadBuffer = 512;
constexpr std::size_t kMaxReadBuffer = 16 + kMaxCapsuleValue;
}  // namespace

std::span<std::uint8_t> CapsuleReader::room(std::size_t need) {
  if (pos_ == end_) {
    pos_ = end_ = 0;
  } else if (buf_.size() - pos_ < need) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  if (buf_.size() - pos_ < need) {
    std::size_t size = std::max(buf_.size(), kFirstReadBuffer);
    while (size < pos_ + need) size *= 2;
    buf_.resize(std::min(size, std::max(kMaxReadBuffer, pos_ + need)));
  }
  return std::span(buf_).subspan(end_);
}

asio::awaitable<Result<CapsuleReader::Capsule>> CapsuleReader::readCapsule() {
  // The header: two varints, 16 bytes at most.
  std::optional<h3::CapsuleHeader> h;
  while (!(h = h3::readCapsuleHeader(std::span(buf_).subspan(pos_, end_ - pos_)))) {
    bool started = pos_ != end_;
    std::span<std::uint8_t> space = room(16);
    auto n = co_await source_.read(space);
    if (!n) {
      if (started && is(n.error(), marlevo::errs::eof())) co_return fail(http::errs::unexpectedEOF());
      co_return fail(n.error());
    }
    end_ += *n;
  }
  if (h->length > kMaxCapsuleValue) co_return fail(errs::incompatibleCapsule());
  std::size_t length = static_cast<std::size_t>(h->length);

  if (h->type == kAddressAssign || h->type == kAddressRequest || h->type == kRouteAdvertisement) {
    std::size_t whole = h->headerSize + length;
    while (end_ - pos_ < whole) {
      std::span<std::uint8_t> space = room(whole);
      auto n = co_await source_.read(space);
      if (!n) co_return fail(is(n.error(), marlevo::errs::eof()) ? http::errs::unexpectedEOF() : n.error());
      end_ += *n;
    }
    Capsule c{h->type, std::span<const std::uint8_t>(buf_.data() + pos_ + h->headerSize, length)};
    pos_ += whole;
    co_return c;
  }

  // Skipped: drop what is buffered, then read the rest into the same room
  // and drop it too.
  pos_ += h->headerSize;
  std::size_t left = length;
  while (true) {
    std::size_t drop = std::min(left, end_ - pos_);
    pos_ += drop;
    left -= drop;
    if (left == 0) break;
    std::span<std::uint8_t> space = room(1);
    auto n = co_await source_.read(space);
    if (!n) co_return fail(is(n.error(), marlevo::errs::eof()) ? http::errs::unexpectedEOF() : n.error());
    end_ += *n;
  }
  co_return Capsule{h->type, {}};
}

}  // namespace marlevo::masque
