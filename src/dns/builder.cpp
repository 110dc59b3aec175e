// Writing a message into the caller's buffer: compression against the names
// already written, and truncation at the size limit.
#include <algorithm>
#include <cstring>

#include "dns/wire.hpp"

namespace marlevo::dns {

using detail::set16;

namespace {

// Pointers reach the first 16 KiB only.
constexpr std::size_t kMaxPointerTarget = 0x3FFF;

// The bare OPT record: root owner, type, class, TTL, empty data.
constexpr std::size_t kBareOptSize = 11;

std::uint32_t optTTL(const Header& h, const Edns& e) {
  return std::uint32_t(h.rcode >> 4) << 24 | std::uint32_t{e.version} << 16 | (e.dnssecOK ? 0x8000u : 0u) |
         (e.flags & 0x7FFFu);
}

void writeHeader(std::uint8_t* p, const Header& h, bool truncated, const std::array<std::uint16_t, 4>& counts) {
  set16(p, h.id);
  p[2] = static_cast<std::uint8_t>((h.response ? 0x80 : 0) | (h.opcode & 0x0F) << 3 | (h.authoritative ? 0x04 : 0) |
                                   (truncated ? 0x02 : 0) | (h.recursionDesired ? 0x01 : 0));
  p[3] = static_cast<std::uint8_t>((h.recursionAvailable ? 0x80 : 0) | (h.zero ? 0x40 : 0) |
                                   (h.authenticData ? 0x20 : 0) | (h.checkingDisabled ? 0x10 : 0) | (h.rcode & 0x0F));
  for (int s = 0; s < 4; ++s) set16(p + 4 + 2 * s, counts[s]);
}

}  // namespace

Builder::Builder(std::span<std::uint8_t> out, const Header& header, std::size_t limit)
    : out_(out), limit_(std::min({limit, out.size(), kMaxMessage})), pos_(kHeaderSize), header_(header) {
  if (limit_ < kHeaderSize) broken_ = errs::bufferTooSmall();
}

bool Builder::put(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > limit_ - pos_) return false;
  if (!bytes.empty()) std::memcpy(out_.data() + pos_, bytes.data(), bytes.size());
  pos_ += bytes.size();
  return true;
}

bool Builder::put16(std::uint16_t v) {
  if (limit_ - pos_ < 2) return false;
  set16(out_.data() + pos_, v);
  pos_ += 2;
  return true;
}

bool Builder::put32(std::uint32_t v) {
  return put16(static_cast<std::uint16_t>(v >> 16)) && put16(static_cast<std::uint16_t>(v));
}

// Compares the name written at `offset` (pointers followed) with `suffix`,
// an uncompressed name of the same length.
static bool sameName(std::span<const std::uint8_t> out, std::size_t offset, const std::uint8_t* suffix) {
  std::size_t p = offset, i = 0;
  for (;;) {
    std::uint8_t b = out[p];
    if ((b & 0xC0) == 0xC0) {
      p = std::size_t{b & 0x3Fu} << 8 | out[p + 1];
      continue;
    }
    if (b != suffix[i]) return false;
    if (b == 0) return true;
    if (std::memcmp(out.data() + p + 1, suffix + i + 1, b) != 0) return false;
    p += 1 + std::size_t{b};
    i += 1 + std::size_t{b};
  }
}

// Writes `n`, ending in a pointer at the longest suffix already written when
// compressing; the labels written then become pointer targets themselves.
Status Builder::writeName(const Name& n, bool compress) {
  std::span<const std::uint8_t> w = n.wire();
  std::size_t i = 0;
  while (w[i] != 0) {
    std::size_t suffixLen = w.size() - i;
    if (compress) {
      for (std::size_t e = 0; e < entryCount_; ++e) {
        if (entries_[e].length == suffixLen && sameName(out_, entries_[e].offset, w.data() + i)) {
          if (!put16(static_cast<std::uint16_t>(0xC000 | entries_[e].offset))) return fail(errs::bufferTooSmall());
          return {};
        }
      }
    }
    std::size_t at = pos_;
    if (!put(w.subspan(i, 1 + std::size_t{w[i]}))) return fail(errs::bufferTooSmall());
    if (compress && at <= kMaxPointerTarget && entryCount_ < kMaxEntries) {
      entries_[entryCount_++] = Entry{static_cast<std::uint16_t>(at), static_cast<std::uint16_t>(suffixLen)};
    }
    i += 1 + std::size_t{w[i]};
  }
  static constexpr std::uint8_t root[1] = {0};
  if (!put(root)) return fail(errs::bufferTooSmall());
  return {};
}

Status Builder::addQuestion(const Question& q) {
  if (broken_) return fail(broken_);
  if (section_ != Section::question) return fail(errs::sectionOrder());
  Mark m{pos_, entryCount_};
  if (!writeName(q.name, true) || !put16(q.type) || !put16(q.klass)) {
    pos_ = m.pos;
    entryCount_ = m.entries;
    return fail(errs::bufferTooSmall());
  }
  ++counts_[0];
  return {};
}

Result<bool> Builder::open(Section s) {
  if (broken_) return fail(broken_);
  if (s == Section::question || s < section_) return fail(errs::sectionOrder());
  if (section_ == Section::question) questionEnd_ = pos_;
  section_ = s;
  return !truncated_;
}

Status Builder::writeOwner(const Name& name, std::uint16_t type, std::uint16_t klass, std::uint32_t ttl) {
  if (auto w = writeName(name, true); !w) return w;
  if (!put16(type) || !put16(klass) || !put32(ttl)) return fail(errs::bufferTooSmall());
  return {};
}

void Builder::truncate() {
  truncated_ = true;
  pos_ = questionEnd_;
  while (entryCount_ > 0 && entries_[entryCount_ - 1].offset >= questionEnd_) --entryCount_;
  counts_[1] = counts_[2] = counts_[3] = 0;
  if (haveOpt_) {
    if (limit_ - pos_ < kBareOptSize) {
      broken_ = errs::bufferTooSmall();
      return;
    }
    (void)writeOpt(opt_, false);
    counts_[3] = 1;
  }
}

Status Builder::close(Section s, const Mark& m, const Status& wrote) {
  if (wrote) {
    ++counts_[static_cast<int>(s)];
    return {};
  }
  if (wrote.error() != errs::bufferTooSmall()) {
    pos_ = m.pos;
    entryCount_ = m.entries;
    return wrote;
  }
  truncate();
  return broken_ ? fail(broken_) : Status{};
}

Status Builder::writeOpt(const Edns& edns, bool withOptions) {
  static constexpr std::uint8_t root[1] = {0};
  std::span<const std::uint8_t> options = withOptions ? edns.options : std::span<const std::uint8_t>{};
  if (options.size() > 0xFFFF) return fail(errs::badRecordData(kTypeOPT));
  if (!put(root) || !put16(kTypeOPT) || !put16(edns.udpSize) || !put32(optTTL(header_, edns)) ||
      !put16(static_cast<std::uint16_t>(options.size())) || !put(options)) {
    return fail(errs::bufferTooSmall());
  }
  return {};
}

Status Builder::addEDNS(const Edns& edns) {
  auto go = open(Section::additional);
  if (!go) return fail(go.error());
  if (haveOpt_) return fail(errs::optTwice());
  Edns bare = edns;
  bare.options = {};
  if (!*go) {
    // Already truncated: the OPT record still goes in, without its options.
    if (limit_ - pos_ < kBareOptSize) return fail(errs::bufferTooSmall());
    haveOpt_ = true;
    opt_ = bare;
    (void)writeOpt(opt_, false);
    ++counts_[3];
    return {};
  }
  if (auto ok = detail::checkData(edns.options, 0, edns.options.size(), kTypeOPT);
      !ok || edns.options.size() > 0xFFFF) {
    return fail(errs::badRecordData(kTypeOPT));
  }
  haveOpt_ = true;
  opt_ = bare;
  Mark m{pos_, entryCount_};
  return close(Section::additional, m, writeOpt(edns, true));
}

// The record's data written anew from what addRecord decoded: names
// compressed where their type allows.
Status Builder::writeRecord(const Record& rr, const Decoded& d) {
  if (auto w = writeOwner(rr.name, rr.type, rr.klass, rr.ttl); !w) return w;
  std::size_t lenAt = pos_;
  if (!put16(0)) return fail(errs::bufferTooSmall());
  Status body;
  if (d.target) {
    body = writeName(*d.target, true);
  } else if (d.mx) {
    body = put16(d.mx->preference) ? writeName(d.mx->exchange, true) : fail(errs::bufferTooSmall());
  } else if (d.soa) {
    body = writeName(d.soa->mname, true);
    if (body) body = writeName(d.soa->rname, true);
    if (body && !(put32(d.soa->serial) && put32(d.soa->refresh) && put32(d.soa->retry) && put32(d.soa->expire) &&
                  put32(d.soa->minimum))) {
      body = fail(errs::bufferTooSmall());
    }
  } else if (d.svcb) {
    body = put16(d.svcb->priority) ? writeName(d.svcb->target, false) : fail(errs::bufferTooSmall());
    if (body && !put(d.svcb->params)) body = fail(errs::bufferTooSmall());
  } else if (!put(rr.data)) {
    body = fail(errs::bufferTooSmall());
  }
  if (!body) return body;
  std::size_t len = pos_ - lenAt - 2;
  if (len > 0xFFFF) return fail(errs::bufferTooSmall());
  set16(out_.data() + lenAt, static_cast<std::uint16_t>(len));
  return {};
}

Status Builder::addRecord(Section s, const Record& rr) {
  if (rr.type == kTypeOPT) {
    if (s != Section::additional) return fail(errs::optOutsideAdditional());
    auto e = rr.edns();
    if (!e) return fail(errs::badRecordData(kTypeOPT));
    return addEDNS(*e);
  }
  // Data that does not decode fails before anything is written.
  Decoded d;
  bool ok = true;
  switch (rr.type) {
    case kTypeA:
      ok = rr.data.size() == 4;
      break;
    case kTypeAAAA:
      ok = rr.data.size() == 16;
      break;
    case kTypeNS:
    case kTypeCNAME:
    case kTypePTR:
      ok = (d.target = rr.target()).has_value();
      break;
    case kTypeMX:
      ok = (d.mx = rr.mx()).has_value();
      break;
    case kTypeSOA:
      ok = (d.soa = rr.soa()).has_value();
      break;
    case kTypeSVCB:
    case kTypeHTTPS:
      ok = (d.svcb = rr.svcb()).has_value();
      break;
    default:
      ok = rr.data.size() <= 0xFFFF;
      break;
  }
  if (!ok) return fail(errs::badRecordData(rr.type));
  auto go = open(s);
  if (!go) return fail(go.error());
  if (!*go) return {};
  Mark m{pos_, entryCount_};
  return close(s, m, writeRecord(rr, d));
}

Status Builder::addRaw(Section s, const Name& name, std::uint16_t type, std::uint16_t klass, std::uint32_t ttl,
                       std::span<const std::uint8_t> rdata) {
  if (rdata.size() > 0xFFFF) return fail(errs::badRecordData(type));
  auto go = open(s);
  if (!go) return fail(go.error());
  if (!*go) return {};
  Mark m{pos_, entryCount_};
  Status wrote = writeOwner(name, type, klass, ttl);
  if (wrote && !(put16(static_cast<std::uint16_t>(rdata.size())) && put(rdata))) wrote = fail(errs::bufferTooSmall());
  return close(s, m, wrote);
}

Status Builder::addAddress(Section s, const Name& name, std::uint32_t ttl, const IPAddr& addr) {
  if (!addr.valid()) return fail(errs::badRecordData(kTypeA));
  return addRaw(s, name, addr.is4() ? kTypeA : kTypeAAAA, kClassIN, ttl, std::span(addr.data(), addr.size()));
}

Status Builder::addCNAME(Section s, const Name& name, std::uint32_t ttl, const Name& target) {
  auto go = open(s);
  if (!go) return fail(go.error());
  if (!*go) return {};
  Mark m{pos_, entryCount_};
  Status wrote = writeOwner(name, kTypeCNAME, kClassIN, ttl);
  std::size_t lenAt = pos_;
  if (wrote && !put16(0)) wrote = fail(errs::bufferTooSmall());
  if (wrote) wrote = writeName(target, true);
  if (wrote) set16(out_.data() + lenAt, static_cast<std::uint16_t>(pos_ - lenAt - 2));
  return close(s, m, wrote);
}

Status Builder::addSOA(Section s, const Name& name, std::uint32_t ttl, const Soa& soa) {
  auto go = open(s);
  if (!go) return fail(go.error());
  if (!*go) return {};
  Mark m{pos_, entryCount_};
  Status wrote = writeOwner(name, kTypeSOA, kClassIN, ttl);
  std::size_t lenAt = pos_;
  if (wrote && !put16(0)) wrote = fail(errs::bufferTooSmall());
  if (wrote) wrote = writeName(soa.mname, true);
  if (wrote) wrote = writeName(soa.rname, true);
  if (wrote &&
      !(put32(soa.serial) && put32(soa.refresh) && put32(soa.retry) && put32(soa.expire) && put32(soa.minimum))) {
    wrote = fail(errs::bufferTooSmall());
  }
  if (wrote) set16(out_.data() + lenAt, static_cast<std::uint16_t>(pos_ - lenAt - 2));
  return close(s, m, wrote);
}

Result<std::size_t> Builder::finish() {
  if (broken_) return fail(broken_);
  if (header_.rcode > 0xFFF || (header_.rcode > 0x0F && !haveOpt_)) return fail(errs::extendedRcode());
  writeHeader(out_.data(), header_, header_.truncated || truncated_, counts_);
  return pos_;
}

Result<std::size_t> Encode(const Message& m, std::span<std::uint8_t> out, std::size_t limit) {
  Builder b(out, m.header(), limit);
  for (const Question& q : m.questions()) {
    if (auto ok = b.addQuestion(q); !ok) return fail(ok.error());
  }
  for (Section s : {Section::answer, Section::authority, Section::additional}) {
    for (const Record& rr : m.records(s)) {
      if (auto ok = b.addRecord(s, rr); !ok) return fail(ok.error());
    }
  }
  return b.finish();
}

Result<std::size_t> Truncate(const Message& m, std::span<std::uint8_t> out, std::size_t limit) {
  std::span<const std::uint8_t> in = m.wire();
  limit = std::min({limit, out.size(), kMaxMessage});
  if (in.size() <= limit) {
    if (out.data() != in.data()) std::memmove(out.data(), in.data(), in.size());
    return in.size();
  }
  std::size_t q = m.questionEnd();
  std::optional<Edns> edns = m.edns();
  Header h = m.header();
  if (q + (edns ? kBareOptSize : 0) > limit) return fail(errs::bufferTooSmall());
  if (out.data() != in.data()) std::memmove(out.data(), in.data(), q);
  std::array<std::uint16_t, 4> counts{m.count(Section::question), 0, 0, static_cast<std::uint16_t>(edns ? 1 : 0)};
  writeHeader(out.data(), h, true, counts);
  if (!edns) return q;
  std::uint8_t* p = out.data() + q;
  p[0] = 0;
  set16(p + 1, kTypeOPT);
  set16(p + 3, edns->udpSize);
  std::uint32_t ttl = optTTL(h, *edns);
  set16(p + 5, static_cast<std::uint16_t>(ttl >> 16));
  set16(p + 7, static_cast<std::uint16_t>(ttl));
  set16(p + 9, 0);
  return q + kBareOptSize;
}

}  // namespace marlevo::dns
