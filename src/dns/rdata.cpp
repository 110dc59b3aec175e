// Record data of the checked types: the layout checks the parser applies and
// the typed accessors of Record. Names inside the data are decoded against the
// whole message, so they may be compressed.
#include <cstring>

#include "dns/wire.hpp"

namespace marlevo::dns {

namespace detail {

namespace {

// A name that starts at `pos` and whose bytes there end at or before `end`
// (its pointers may reach back anywhere); returns where they end.
Result<std::size_t> nameWithin(std::span<const std::uint8_t> msg, std::size_t pos, std::size_t end, Name* out,
                               std::uint16_t type) {
  if (pos >= end) return fail(errs::badRecordData(type));
  auto next = readName(msg.first(end), pos, out);
  if (!next && next.error() == errs::truncatedName()) return fail(errs::badRecordData(type));
  return next;
}

Status optionsTile(std::span<const std::uint8_t> options) {
  while (!options.empty()) {
    if (options.size() < 4) return fail(errs::badRecordData(kTypeOPT));
    std::size_t len = get16(options.data() + 2);
    if (options.size() < 4 + len) return fail(errs::badRecordData(kTypeOPT));
    options = options.subspan(4 + len);
  }
  return {};
}

}  // namespace

Status checkData(std::span<const std::uint8_t> msg, std::size_t start, std::size_t len, std::uint16_t type) {
  std::size_t end = start + len;
  auto exactly = [&](Result<std::size_t> next) -> Status {
    if (!next) return fail(next.error());
    if (*next != end) return fail(errs::badRecordData(type));
    return {};
  };
  switch (type) {
    case kTypeA:
      if (len != 4) return fail(errs::badRecordData(type));
      return {};
    case kTypeAAAA:
      if (len != 16) return fail(errs::badRecordData(type));
      return {};
    case kTypeNS:
    case kTypeCNAME:
    case kTypePTR:
      return exactly(nameWithin(msg, start, end, nullptr, type));
    case kTypeMX:
      if (len < 3) return fail(errs::badRecordData(type));
      return exactly(nameWithin(msg, start + 2, end, nullptr, type));
    case kTypeSOA: {
      auto m = nameWithin(msg, start, end, nullptr, type);
      if (!m) return fail(m.error());
      auto r = nameWithin(msg, *m, end, nullptr, type);
      if (!r) return fail(r.error());
      if (end - *r != 20) return fail(errs::badRecordData(type));
      return {};
    }
    case kTypeSVCB:
    case kTypeHTTPS: {
      if (len < 3) return fail(errs::badRecordData(type));
      auto t = nameWithin(msg, start + 2, end, nullptr, type);
      if (!t) return fail(t.error());
      return {};
    }
    case kTypeOPT:
      return optionsTile(msg.subspan(start, len));
    default:
      return {};
  }
}

Edns ednsOf(std::uint16_t klass, std::uint32_t ttl, std::span<const std::uint8_t> options) {
  Edns e;
  e.udpSize = klass;
  e.version = static_cast<std::uint8_t>(ttl >> 16);
  e.dnssecOK = (ttl & 0x8000) != 0;
  e.flags = static_cast<std::uint16_t>(ttl & 0x7FFF);
  e.options = options;
  return e;
}

}  // namespace detail

using detail::get16;
using detail::get32;

namespace {

// Where a record's data starts inside the message it refers to.
struct Place {
  std::span<const std::uint8_t> msg;
  std::size_t start, end;
};

// A record whose data lies outside its message (or that has none) stands alone.
Place placeOf(const Record& r) {
  std::span<const std::uint8_t> msg = RecordAccess::message(r);
  const std::uint8_t* d = r.data.data();
  if (msg.empty() || d < msg.data() || d + r.data.size() > msg.data() + msg.size()) {
    return Place{r.data, 0, r.data.size()};
  }
  std::size_t start = static_cast<std::size_t>(d - msg.data());
  return Place{msg, start, start + r.data.size()};
}

// The name at `pos`, whose bytes must end at or before `end`; sets `pos` after it.
std::optional<Name> nameAt(const Place& p, std::size_t& pos, std::size_t end) {
  if (pos >= end) return std::nullopt;
  Name n;
  auto next = detail::readName(p.msg.first(end), pos, &n);
  if (!next) return std::nullopt;
  pos = *next;
  return n;
}

}  // namespace

std::optional<IPAddr> Record::address() const {
  if (type == kTypeA && data.size() == 4) return IPAddr::v4(data[0], data[1], data[2], data[3]);
  if (type == kTypeAAAA && data.size() == 16) {
    std::array<std::uint8_t, 16> b;
    std::memcpy(b.data(), data.data(), 16);
    return IPAddr::v6(b);
  }
  return std::nullopt;
}

std::optional<Name> Record::target() const {
  Place p = placeOf(*this);
  std::size_t pos = p.start;
  switch (type) {
    case kTypeNS:
    case kTypeCNAME:
    case kTypePTR: {
      auto n = nameAt(p, pos, p.end);
      if (!n || pos != p.end) return std::nullopt;
      return n;
    }
    case kTypeMX:
      if (auto m = mx()) return m->exchange;
      return std::nullopt;
    case kTypeSVCB:
    case kTypeHTTPS:
      if (auto s = svcb()) return s->target;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

std::optional<Mx> Record::mx() const {
  if (type != kTypeMX || data.size() < 3) return std::nullopt;
  Place p = placeOf(*this);
  std::size_t pos = p.start + 2;
  auto n = nameAt(p, pos, p.end);
  if (!n || pos != p.end) return std::nullopt;
  return Mx{get16(data.data()), *n};
}

std::optional<Soa> Record::soa() const {
  if (type != kTypeSOA) return std::nullopt;
  Place p = placeOf(*this);
  std::size_t pos = p.start;
  Soa s;
  auto m = nameAt(p, pos, p.end);
  if (!m) return std::nullopt;
  auto r = nameAt(p, pos, p.end);
  if (!r || p.end - pos != 20) return std::nullopt;
  s.mname = *m;
  s.rname = *r;
  const std::uint8_t* f = p.msg.data() + pos;
  s.serial = get32(f);
  s.refresh = get32(f + 4);
  s.retry = get32(f + 8);
  s.expire = get32(f + 12);
  s.minimum = get32(f + 16);
  return s;
}

std::optional<Svcb> Record::svcb() const {
  if ((type != kTypeSVCB && type != kTypeHTTPS) || data.size() < 3) return std::nullopt;
  Place p = placeOf(*this);
  std::size_t pos = p.start + 2;
  auto n = nameAt(p, pos, p.end);
  if (!n) return std::nullopt;
  return Svcb{get16(data.data()), *n, p.msg.subspan(pos, p.end - pos)};
}

std::optional<Edns> Record::edns() const {
  if (type != kTypeOPT || !detail::checkData(data, 0, data.size(), kTypeOPT)) return std::nullopt;
  return detail::ednsOf(klass, ttl, data);
}

void EdnsOptions::Iterator::step() {
  if (rest_.size() < 4 || rest_.size() < 4 + std::size_t{get16(rest_.data() + 2)}) {
    done_ = true;
    return;
  }
  std::size_t len = get16(rest_.data() + 2);
  cur_ = EdnsOption{get16(rest_.data()), rest_.subspan(4, len)};
  rest_ = rest_.subspan(4 + len);
}

}  // namespace marlevo::dns
