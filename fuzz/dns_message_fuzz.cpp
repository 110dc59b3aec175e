// Any bytes as a DNS message. A refusal must be one of the codec's malformed
// errors; a message that parses must read whole through its views and typed
// accessors, encode again, and parse again to the same content, and encoding
// that gives the same bytes once more. Truncating it must leave a message
// that parses, with TC set.
#include <cstdint>
#include <cstring>
#include <span>

#include "dns/dns.hpp"

using marlevo::is;
using namespace marlevo::dns;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool sameData(const Record& a, const Record& b) {
  switch (a.type) {
    case kTypeNS:
    case kTypeCNAME:
    case kTypePTR:
      return a.target() && b.target() && *a.target() == *b.target();
    case kTypeMX:
      return a.mx() && b.mx() && a.mx()->preference == b.mx()->preference && a.mx()->exchange == b.mx()->exchange;
    case kTypeSOA: {
      auto x = a.soa(), y = b.soa();
      return x && y && x->mname == y->mname && x->rname == y->rname && x->serial == y->serial &&
             x->refresh == y->refresh && x->retry == y->retry && x->expire == y->expire && x->minimum == y->minimum;
    }
    case kTypeSVCB:
    case kTypeHTTPS: {
      auto x = a.svcb(), y = b.svcb();
      return x && y && x->priority == y->priority && x->target == y->target &&
             std::equal(x->params.begin(), x->params.end(), y->params.begin(), y->params.end());
    }
    default:
      return std::equal(a.data.begin(), a.data.end(), b.data.begin(), b.data.end());
  }
}

// Every record read through the views, with the accessor its type promises.
void readAll(const Message& m) {
  std::size_t n = 0;
  for (const Question& q : m.questions()) {
    Name::TextBuffer text;
    std::string_view t = q.name.textInto(text);
    check(t.size() <= kMaxNameText);
    auto back = Name::parse(t);
    check(back && *back == q.name);
    check(q.name.lower().equalFold(q.name));
    ++n;
  }
  check(n == m.count(Section::question));
  check(m.count(Section::question) == 0 || m.questions().begin()->name == m.question().name);
  int opts = 0;
  for (Section s : {Section::answer, Section::authority, Section::additional}) {
    n = 0;
    for (const Record& rr : m.records(s)) {
      switch (rr.type) {
        case kTypeA:
        case kTypeAAAA:
          check(rr.address().has_value());
          break;
        case kTypeNS:
        case kTypeCNAME:
        case kTypePTR:
          check(rr.target().has_value());
          break;
        case kTypeMX:
          check(rr.mx().has_value() && rr.target().has_value());
          break;
        case kTypeSOA:
          check(rr.soa().has_value());
          break;
        case kTypeSVCB:
        case kTypeHTTPS:
          check(rr.svcb().has_value());
          break;
        case kTypeOPT:
          check(s == Section::additional && rr.edns().has_value() && rr.name.isRoot());
          ++opts;
          break;
        default:
          break;
      }
      ++n;
    }
    check(n == m.count(s));
  }
  check(opts == (m.edns() ? 1 : 0));
  if (m.edns()) {
    std::size_t total = 0;
    for (const EdnsOption& o : EdnsOptions(m.edns()->options)) total += 4 + o.data.size();
    check(total == m.edns()->options.size());
  }
}

void sameContent(const Message& a, const Message& b, bool truncated) {
  Header ha = a.header(), hb = b.header();
  if (truncated) {
    check(hb.truncated);
    ha.truncated = hb.truncated;
  }
  check(ha == hb);
  check(a.count(Section::question) == b.count(Section::question));
  auto qa = a.questions().begin();
  for (const Question& q : b.questions()) {
    check(q == *qa);
    ++qa;
  }
  check(a.edns().has_value() == b.edns().has_value());
  if (a.edns()) {
    check(a.edns()->udpSize == b.edns()->udpSize && a.edns()->version == b.edns()->version &&
          a.edns()->dnssecOK == b.edns()->dnssecOK && a.edns()->flags == b.edns()->flags);
  }
  if (truncated) return;
  for (Section s : {Section::answer, Section::authority, Section::additional}) {
    check(a.count(s) == b.count(s));
    auto ra = a.records(s).begin();
    for (const Record& rb : b.records(s)) {
      check(ra->name == rb.name && ra->type == rb.type && ra->klass == rb.klass && ra->ttl == rb.ttl);
      check(sameData(*ra, rb));
      ++ra;
    }
  }
}

std::uint8_t first[kMaxMessage], second[kMaxMessage], cut[kMaxMessage];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  auto m = Message::parse(in);
  if (!m) {
    check(is(m.error(), errs::malformed()));
    return 0;
  }
  readAll(*m);

  // Written anew record by record, as Encode does, to learn whether the
  // decompressed copy had to be truncated.
  Builder b(first, m->header());
  for (const Question& q : m->questions()) {
    if (auto ok = b.addQuestion(q); !ok) {
      // Only questions decompressed past 64 KiB cannot be written again.
      check(ok.error() == errs::bufferTooSmall());
      return 0;
    }
  }
  for (Section s : {Section::answer, Section::authority, Section::additional}) {
    for (const Record& rr : m->records(s)) {
      if (auto ok = b.addRecord(s, rr); !ok) {
        check(ok.error() == errs::bufferTooSmall());  // truncated, and no room for the bare OPT record
        return 0;
      }
    }
  }
  auto n = b.finish();
  if (!n) {
    check(n.error() == errs::bufferTooSmall());
    return 0;
  }
  auto encoded = Encode(*m, second);
  check(encoded && *encoded == *n && std::memcmp(first, second, *n) == 0);
  auto again = Message::parse(std::span<const std::uint8_t>(first, *n));
  check(again.has_value());
  readAll(*again);
  bool truncated = b.truncated();
  sameContent(*m, *again, truncated);

  auto n2 = Encode(*again, second);
  check(n2.has_value());
  if (!truncated) check(*n2 == *n && std::memcmp(first, second, *n) == 0);

  auto t = Truncate(*m, cut, kMinUDPPayload);
  if (t) {
    auto tm = Message::parse(std::span<const std::uint8_t>(cut, *t));
    check(tm.has_value());
    check(*t <= kMinUDPPayload);
    if (size > kMinUDPPayload) {
      check(tm->header().truncated && tm->count(Section::answer) == 0 && tm->count(Section::authority) == 0);
      check(tm->question() == m->question());
    } else {
      check(*t == size && std::memcmp(cut, data, size) == 0);
    }
  } else {
    check(t.error() == errs::bufferTooSmall() && size > kMinUDPPayload);
  }
  return 0;
}
