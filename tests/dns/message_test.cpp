// Reading messages: every way a message can be malformed and the exact text
// it is refused with, the header bits, EDNS0, compressed names in owners and
// in record data, and the typed record accessors.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "dns/dns.hpp"
#include "fixtures.hpp"

namespace marlevo::dns {
namespace {

using testing::ip;
using testing::N;
using testing::parsed;
using testing::Wire;

constexpr std::uint16_t kOpaque = 0xFF00;  // a private-use type, kept as bytes

// A query header with one question for "a." type A, class IN, then `rest`.
Wire oneQuestion(std::uint16_t an, std::uint16_t ns, std::uint16_t ar) {
  return std::move(Wire().header(0x1234, 0x0100, 1, an, ns, ar).name("a").u16(kTypeA).u16(kClassIN));
}

// A record owned by the question's name, with `data` as its RDATA.
Wire& record(Wire& w, std::uint16_t type, const Bytes& data) {
  w.ptr(12).rr(type, kClassIN, 60, std::uint16_t(data.size())).raw(data);
  return w;
}

Bytes withRecord(std::uint16_t type, const Bytes& data) {
  Wire w = oneQuestion(1, 0, 0);
  return record(w, type, data).b;
}

Bytes optRecord(std::uint16_t udp, std::uint32_t ttl, const Bytes& options) {
  return Wire().u8(0).rr(kTypeOPT, udp, ttl, std::uint16_t(options.size())).raw(options).b;
}

// k pointers inside opaque data, each to the one before, the first to the
// question's name; then a record whose owner points at the last of them.
Bytes pointerChain(int k) {
  Wire w = oneQuestion(2, 0, 0);
  w.ptr(12).rr(kOpaque, kClassIN, 0, std::uint16_t(2 * k));
  std::uint16_t prev = 12;
  for (int i = 0; i < k; ++i) {
    std::uint16_t at = w.here();
    w.ptr(prev);
    prev = at;
  }
  w.ptr(prev).rr(kOpaque, kClassIN, 0, 0);
  return w.b;
}

TEST(Parse, RefusesEveryMalformedMessageWithItsOwnText) {
  const std::string l63(63, 'x');
  struct Case {
    std::string_view what;
    Bytes wire;
    std::string_view error;
  };
  // Three labels of 63 at 12 (193 bytes decoded), then a name of one more
  // label of 63 pointing at them: 64 + 193 = 257 bytes.
  Wire longByPointer = Wire().header(1, 0, 2, 0, 0, 0).name(l63 + "." + l63 + "." + l63);
  longByPointer.u16(kTypeA).u16(kClassIN).label(l63).ptr(12).u16(kTypeA).u16(kClassIN);
  Wire twoOpt = oneQuestion(0, 0, 2);
  twoOpt.raw(optRecord(1232, 0, {})).raw(optRecord(1232, 0, {}));
  Wire optOwned = oneQuestion(0, 0, 1);
  optOwned.ptr(12).rr(kTypeOPT, 1232, 0, 0);
  Wire optInAnswer = oneQuestion(1, 0, 0);
  optInAnswer.raw(optRecord(1232, 0, {}));
  Wire truncRecord = oneQuestion(1, 0, 0);
  truncRecord.ptr(12).raw({0, 1, 0, 1, 0, 0, 0, 60, 0});
  Wire truncData = oneQuestion(1, 0, 0);
  truncData.ptr(12).rr(kTypeA, kClassIN, 60, 4).raw({1, 2, 3});
  Wire trailing = oneQuestion(1, 0, 0);
  record(trailing, kTypeA, {1, 2, 3, 4}).u8(0);

  const Case cases[] = {
      {"over 65535 bytes", Bytes(65536, 0), "malformed DNS message: longer than 65535 bytes"},
      {"no header", Bytes(11, 0), "malformed DNS message: truncated header"},
      {"question missing", Wire().header(1, 0, 1, 0, 0, 0).b,
       "malformed DNS message: question count beyond the message"},
      {"second question missing", Wire().header(1, 0, 2, 0, 0, 0).name("a").u16(1).u16(1).b,
       "malformed DNS message: question count beyond the message"},
      {"answer missing", oneQuestion(1, 0, 0).b, "malformed DNS message: answer count beyond the message"},
      {"authority missing", oneQuestion(0, 1, 0).b, "malformed DNS message: authority count beyond the message"},
      {"additional missing", oneQuestion(0, 0, 1).b, "malformed DNS message: additional count beyond the message"},
      {"label past the end", Wire().header(1, 0, 1, 0, 0, 0).raw({3, 'w', 'w'}).b,
       "malformed DNS message: truncated name"},
      {"no root byte", Wire().header(1, 0, 1, 0, 0, 0).label("www").b, "malformed DNS message: truncated name"},
      {"half a pointer", Wire().header(1, 0, 1, 0, 0, 0).u8(0xC0).b, "malformed DNS message: truncated name"},
      {"label type 01", Wire().header(1, 0, 1, 0, 0, 0).raw({0x41, 0, 0, 1, 0, 1}).b,
       "malformed DNS message: bad label type"},
      {"label type 10", Wire().header(1, 0, 1, 0, 0, 0).raw({0x81, 0, 0, 1, 0, 1}).b,
       "malformed DNS message: bad label type"},
      {"name of 321 bytes",
       Wire().header(1, 0, 1, 0, 0, 0).name(l63 + "." + l63 + "." + l63 + "." + l63 + "." + l63).u32(0x00010001).b,
       "malformed DNS message: name too long"},
      {"name too long through a pointer", longByPointer.b, "malformed DNS message: name too long"},
      {"pointer into the header", Wire().header(1, 0, 1, 0, 0, 0).ptr(4).u32(0x00010001).b,
       "malformed DNS message: compression pointer into the header"},
      {"pointer to itself", Wire().header(1, 0, 1, 0, 0, 0).ptr(12).u32(0x00010001).b,
       "malformed DNS message: compression pointer loop"},
      {"pointer back into its own labels", Wire().header(1, 0, 1, 0, 0, 0).label("a").ptr(12).u32(0x00010001).b,
       "malformed DNS message: compression pointer loop"},
      {"pointer forward", Wire().header(1, 0, 1, 0, 0, 0).ptr(20).u32(0x00010001).u8(0).b,
       "malformed DNS message: forward compression pointer"},
      {"128 pointers for one name", pointerChain(127), "malformed DNS message: too many compression pointers"},
      {"question without class", Wire().header(1, 0, 1, 0, 0, 0).name("a").raw({0, 1, 0}).b,
       "malformed DNS message: truncated question"},
      {"record without length", truncRecord.b, "malformed DNS message: truncated record"},
      {"data past the end", truncData.b, "malformed DNS message: record data beyond the message"},
      {"a byte after the last record", trailing.b, "malformed DNS message: trailing bytes after the last record"},
      {"a byte after the header", Wire().header(1, 0, 0, 0, 0, 0).u8(0).b,
       "malformed DNS message: trailing bytes after the last record"},
      {"OPT as an answer", optInAnswer.b, "malformed DNS message: OPT record outside the additional section"},
      {"two OPT records", twoOpt.b, "malformed DNS message: more than one OPT record"},
      {"OPT owned by a name", optOwned.b, "malformed DNS message: OPT record owner is not the root"},
      {"OPT option past its data", oneQuestion(0, 0, 1).raw(optRecord(1232, 0, {0, 10, 0, 8, 1, 2, 3})).b,
       "malformed DNS message: bad OPT record data"},
      {"OPT half an option header", oneQuestion(0, 0, 1).raw(optRecord(1232, 0, {0, 10, 0})).b,
       "malformed DNS message: bad OPT record data"},
      {"A of 5 bytes", withRecord(kTypeA, {1, 2, 3, 4, 5}), "malformed DNS message: bad A record data"},
      {"A of 0 bytes", withRecord(kTypeA, {}), "malformed DNS message: bad A record data"},
      {"AAAA of 4 bytes", withRecord(kTypeAAAA, {1, 2, 3, 4}), "malformed DNS message: bad AAAA record data"},
      {"CNAME with a byte after its name", withRecord(kTypeCNAME, Wire().name("b").u8(0).b),
       "malformed DNS message: bad CNAME record data"},
      {"CNAME name past its data", withRecord(kTypeCNAME, Wire().label("bb").b),
       "malformed DNS message: bad CNAME record data"},
      {"empty CNAME", withRecord(kTypeCNAME, {}), "malformed DNS message: bad CNAME record data"},
      {"NS with a bad label", withRecord(kTypeNS, {0x41, 0}), "malformed DNS message: bad label type"},
      {"PTR pointing forward", withRecord(kTypePTR, Wire().ptr(40).b),
       "malformed DNS message: forward compression pointer"},
      {"MX without a name", withRecord(kTypeMX, {0, 10}), "malformed DNS message: bad MX record data"},
      {"SOA one byte short", withRecord(kTypeSOA, Wire().name("ns").name("mail").raw(Bytes(19, 0)).b),
       "malformed DNS message: bad SOA record data"},
      {"SOA one byte long", withRecord(kTypeSOA, Wire().name("ns").name("mail").raw(Bytes(21, 0)).b),
       "malformed DNS message: bad SOA record data"},
      {"SVCB without a target", withRecord(kTypeSVCB, {0, 1}), "malformed DNS message: bad SVCB record data"},
      {"HTTPS target past its data", withRecord(kTypeHTTPS, Wire().u16(1).label("x").b),
       "malformed DNS message: bad HTTPS record data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = Message::parse(c.wire);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text(), c.error);
    EXPECT_TRUE(is(m.error(), errs::malformed()));
  }
}

TEST(Parse, AcceptsTheLimitsThemselves) {
  const std::string l63(63, 'x'), l61(61, 'y');
  // A name of exactly 255 bytes, reached through a pointer.
  Wire w = Wire().header(1, 0, 2, 0, 0, 0).name(l63 + "." + l63 + "." + l61);
  w.u16(kTypeA).u16(kClassIN).label(l63).ptr(12).u16(kTypeA).u16(kClassIN);
  Message m = parsed(w.b);
  std::size_t n = 0;
  for (const Question& q : m.questions()) {
    if (n++ == 1) {
      EXPECT_EQ(q.name.wire().size(), kMaxName);
    }
  }
  EXPECT_EQ(n, 2u);
  // 127 pointers for one name (the owner's and 126 in the chain).
  Bytes chain = pointerChain(126);
  Message chained = parsed(chain);
  auto last = chained.answers().begin();
  ++last;
  EXPECT_EQ(last->name, N("a"));
  // The largest message.
  Wire most = oneQuestion(1, 0, 0);
  std::size_t room = kMaxMessage - most.b.size() - 12;
  most.ptr(12).rr(kOpaque, kClassIN, 0, std::uint16_t(room)).raw(Bytes(room, 7));
  ASSERT_EQ(most.b.size(), kMaxMessage);
  EXPECT_TRUE(Message::parse(most.b));
}

TEST(Parse, ReadsEveryHeaderBit) {
  struct Case {
    std::uint16_t flags;
    Header want;
  };
  const Case cases[] = {
      {0x8000, {.response = true}},
      {0x7800, {.opcode = 15}},
      {0x2000, {.opcode = 4}},
      {0x0400, {.authoritative = true}},
      {0x0200, {.truncated = true}},
      {0x0100, {.recursionDesired = true}},
      {0x0080, {.recursionAvailable = true}},
      {0x0040, {.zero = true}},
      {0x0020, {.authenticData = true}},
      {0x0010, {.checkingDisabled = true}},
      {0x000F, {.rcode = 15}},
      {0x8183, {.response = true, .recursionDesired = true, .recursionAvailable = true, .rcode = kRcodeNXDomain}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    Bytes wire = Wire().header(0xABCD, c.flags, 0, 0, 0, 0).b;
    Message m = parsed(wire);
    Header want = c.want;
    want.id = 0xABCD;
    EXPECT_EQ(m.header(), want);
  }
}

TEST(Parse, EDNS0FieldsAndTheExtendedRcode) {
  // udp 4096, extended RCODE 1 above the header's 3 (so 19), version 0, DO
  // set, one more flag bit, a cookie and an empty padding option.
  const Bytes options = Wire().u16(10).u16(8).raw({1, 2, 3, 4, 5, 6, 7, 8}).u16(12).u16(0).b;
  Bytes wire = Wire()
                   .header(7, 0x8183, 1, 0, 0, 1)
                   .name("a")
                   .u16(kTypeA)
                   .u16(kClassIN)
                   .raw(optRecord(4096, 0x01008001, options))
                   .b;
  Message m = parsed(wire);
  ASSERT_TRUE(m.edns());
  EXPECT_EQ(m.header().rcode, 0x13);
  EXPECT_EQ(m.edns()->udpSize, 4096);
  EXPECT_EQ(m.edns()->version, 0);
  EXPECT_TRUE(m.edns()->dnssecOK);
  EXPECT_EQ(m.edns()->flags, 1);
  std::vector<std::pair<std::uint16_t, Bytes>> got;
  for (const EdnsOption& o : EdnsOptions(m.edns()->options))
    got.emplace_back(o.code, Bytes(o.data.begin(), o.data.end()));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (std::pair<std::uint16_t, Bytes>{10, {1, 2, 3, 4, 5, 6, 7, 8}}));
  EXPECT_EQ(got[1], (std::pair<std::uint16_t, Bytes>{12, {}}));
  // The OPT record is also an ordinary additional record.
  auto rr = m.additionals().begin();
  ASSERT_FALSE(rr == Message::End{});
  EXPECT_EQ(rr->type, kTypeOPT);
  EXPECT_TRUE(rr->name.isRoot());
  EXPECT_EQ(rr->edns()->udpSize, 4096);

  struct Limit {
    std::optional<std::uint16_t> announced;
    std::size_t ceiling, want;
  };
  const Limit limits[] = {
      {std::nullopt, 1232, 512}, {0, 1232, 512},     {511, 1232, 512},    {512, 1232, 512}, {700, 1232, 700},
      {1232, 1232, 1232},        {4096, 1232, 1232}, {65535, 4096, 4096}, {4096, 100, 512},
  };
  for (const Limit& l : limits) {
    Wire q = Wire().header(7, 0x0100, 1, 0, 0, l.announced ? 1 : 0).name("a").u16(kTypeA).u16(kClassIN);
    if (l.announced) q.raw(optRecord(*l.announced, 0, {}));
    Message query = parsed(q.b);
    EXPECT_EQ(UDPPayloadLimit(query, l.ceiling), l.want) << (l.announced ? *l.announced : -1) << " " << l.ceiling;
  }
}

// A public resolver's answer to "www.Example.com A" over a CDN: a CNAME chain
// whose names are compressed into the question, into each other's data and
// into the middle of a label sequence, then the address, an authority SOA
// and EDNS0. Written down field by field.
struct CdnReply {
  Bytes wire;
  CdnReply() {
    Wire w;
    w.header(0xBEEF, 0x8180, 1, 3, 1, 1);
    w.name("www.Example.com");
    w.u16(kTypeA).u16(kClassIN);
    w.ptr(12).rr(kTypeCNAME, kClassIN, 3600, 13);
    std::uint16_t e1 = w.here();
    w.labels("www-e1.cdn").ptr(24);  // www-e1.cdn.com, "com" from the question
    w.ptr(e1).rr(kTypeCNAME, kClassIN, 20, 5);
    std::uint16_t e2 = w.here();
    w.label("e2").ptr(std::uint16_t(e1 + 7));  // e2.cdn.com, into the middle of the last name
    w.ptr(e2).rr(kTypeA, kClassIN, 20, 4).raw({93, 184, 216, 34});
    w.ptr(std::uint16_t(e1 + 7)).rr(kTypeSOA, kClassIN, 60, 0);
    std::size_t lenAt = w.b.size() - 2;
    std::size_t start = w.b.size();
    w.label("ns1").ptr(std::uint16_t(e1 + 7)).labels("hostmaster").ptr(std::uint16_t(e1 + 7));
    w.u32(2024010101).u32(7200).u32(3600).u32(1209600).u32(300);
    std::size_t len = w.b.size() - start;
    w.b[lenAt] = std::uint8_t(len >> 8);
    w.b[lenAt + 1] = std::uint8_t(len);
    w.raw(optRecord(1232, 0, {}));
    wire = w.b;
  }
};

TEST(Parse, FollowsCompressionIntoRecordData) {
  CdnReply reply;
  Message m = parsed(reply.wire);
  EXPECT_TRUE(m.header().response);
  EXPECT_EQ(m.question().name.text(), "www.Example.com");
  EXPECT_EQ(m.question().type, kTypeA);
  struct Want {
    std::string owner;
    std::uint16_t type;
    std::uint32_t ttl;
    std::string value;
  };
  const Want want[] = {
      {"www.Example.com", kTypeCNAME, 3600, "www-e1.cdn.com"},
      {"www-e1.cdn.com", kTypeCNAME, 20, "e2.cdn.com"},
      {"e2.cdn.com", kTypeA, 20, "93.184.216.34"},
  };
  std::size_t i = 0;
  for (const Record& rr : m.answers()) {
    ASSERT_LT(i, std::size(want));
    EXPECT_EQ(rr.name.text(), want[i].owner);
    EXPECT_EQ(rr.type, want[i].type);
    EXPECT_EQ(rr.klass, kClassIN);
    EXPECT_EQ(rr.ttl, want[i].ttl);
    if (rr.type == kTypeCNAME) {
      ASSERT_TRUE(rr.target());
      EXPECT_EQ(rr.target()->text(), want[i].value);
      EXPECT_FALSE(rr.address());
    } else {
      ASSERT_TRUE(rr.address());
      EXPECT_EQ(rr.address()->toString(), want[i].value);
      EXPECT_FALSE(rr.target());
    }
    ++i;
  }
  EXPECT_EQ(i, 3u);
  auto soa = m.authorities().begin()->soa();
  ASSERT_TRUE(soa);
  EXPECT_EQ(soa->mname.text(), "ns1.cdn.com");
  EXPECT_EQ(soa->rname.text(), "hostmaster.cdn.com");
  EXPECT_EQ(soa->serial, 2024010101u);
  EXPECT_EQ(soa->minimum, 300u);
  ASSERT_TRUE(m.edns());
  EXPECT_EQ(m.edns()->udpSize, 1232);
  EXPECT_EQ(m.count(Section::additional), 1);
}

TEST(Parse, TypedAccessorsOfEveryCheckedType) {
  auto v6 = ip("2001:db8::1").as16();
  Wire w = oneQuestion(7, 0, 0);
  record(w, kTypeAAAA, Bytes(v6.begin(), v6.end()));
  record(w, kTypeNS, Wire().label("ns").ptr(12).b);
  record(w, kTypePTR, Wire().name("host.example").b);
  record(w, kTypeMX, Wire().u16(10).label("mx").ptr(12).b);
  record(w, kTypeHTTPS, Wire().u16(1).u8(0).raw({0, 1, 0, 3, 2, 'h', '2'}).b);
  record(w, kTypeSVCB, Wire().u16(0).name("svc.example").b);
  record(w, kTypeTXT, {3, 'a', 'b', 'c'});
  Message m = parsed(w.b);
  auto rr = m.answers().begin();
  EXPECT_EQ(rr->address(), ip("2001:db8::1"));
  ++rr;
  EXPECT_EQ(rr->target(), N("ns.a"));
  ++rr;
  EXPECT_EQ(rr->target(), N("host.example"));
  ++rr;
  ASSERT_TRUE(rr->mx());
  EXPECT_EQ(rr->mx()->preference, 10);
  EXPECT_EQ(rr->mx()->exchange, N("mx.a"));
  EXPECT_EQ(rr->target(), N("mx.a"));
  ++rr;
  ASSERT_TRUE(rr->svcb());
  EXPECT_EQ(rr->svcb()->priority, 1);
  EXPECT_TRUE(rr->svcb()->target.isRoot());
  EXPECT_EQ(Bytes(rr->svcb()->params.begin(), rr->svcb()->params.end()), (Bytes{0, 1, 0, 3, 2, 'h', '2'}));
  ++rr;
  ASSERT_TRUE(rr->svcb());
  EXPECT_EQ(rr->svcb()->priority, 0);
  EXPECT_EQ(rr->svcb()->target, N("svc.example"));
  EXPECT_TRUE(rr->svcb()->params.empty());
  ++rr;
  EXPECT_EQ(rr->type, kTypeTXT);
  EXPECT_EQ(Bytes(rr->data.begin(), rr->data.end()), (Bytes{3, 'a', 'b', 'c'}));
  EXPECT_FALSE(rr->target());
  EXPECT_FALSE(rr->address());
  EXPECT_FALSE(rr->soa());
  EXPECT_FALSE(rr->edns());
  ++rr;
  EXPECT_TRUE(rr == Message::End{});
  // Nothing asked: the root with type and class 0; no records in the question section.
  Bytes empty = Wire().header(1, 0, 0, 0, 0, 0).b;
  Message none = parsed(empty);
  EXPECT_TRUE(none.question().name.isRoot());
  EXPECT_EQ(none.question().type, 0);
  EXPECT_TRUE(none.questions().begin() == Message::End{});
  EXPECT_TRUE(m.records(Section::question).begin() == Message::End{});
  EXPECT_EQ(m.questionEnd(), 12u + 3 + 4);
}

TEST(Parse, StandaloneRecordsDecodeTheirOwnData) {
  Bytes data = Wire().name("target.example").b;
  Record cname(N("alias.example"), kTypeCNAME, kClassIN, 30, data);
  EXPECT_EQ(cname.target(), N("target.example"));
  Bytes broken = Wire().ptr(0).b;
  Record bad(N("alias.example"), kTypeCNAME, kClassIN, 30, broken);
  EXPECT_FALSE(bad.target());
  Record wrongLength(N("a"), kTypeA, kClassIN, 30, data);
  EXPECT_FALSE(wrongLength.address());
}

// Real messages, captured on loopback: dig's queries and dnsmasq's replies
// to them (the fuzz target's seeds).
Bytes seed(std::string_view name) {
  std::ifstream f(std::string(MARLEVO_SOURCE_DIR) + "/fuzz/corpus/dns_message_fuzz/" + std::string(name),
                  std::ios::binary);
  EXPECT_TRUE(f) << name;
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

TEST(Parse, RealQueriesAndReplies) {
  // dig alias.example.test A: RD and AD set, EDNS0 1232 with a client cookie.
  Bytes query = seed("dig_query_a");
  Message q = parsed(query);
  EXPECT_EQ(q.header(), (Header{.id = 0x24D2, .recursionDesired = true, .authenticData = true}));
  EXPECT_EQ(q.question(), (Question{N("alias.example.test"), kTypeA, kClassIN}));
  ASSERT_TRUE(q.edns());
  EXPECT_EQ(q.edns()->udpSize, 1232);
  auto cookie = EdnsOptions(q.edns()->options).begin();
  EXPECT_EQ(cookie->code, 10);
  EXPECT_EQ(cookie->data.size(), 8u);

  // dnsmasq's answer: the CNAME written out whole, the A record's owner
  // pointing into the CNAME's data.
  Bytes reply = seed("dnsmasq_reply_a");
  Message r = parsed(reply);
  EXPECT_EQ(r.header(), (Header{.id = 0x24D2,
                                .response = true,
                                .authoritative = true,
                                .recursionDesired = true,
                                .recursionAvailable = true}));
  auto rr = r.answers().begin();
  EXPECT_EQ(rr->target(), N("host.example.test"));
  ++rr;
  EXPECT_EQ(rr->name, N("host.example.test"));
  EXPECT_EQ(rr->address(), ip("192.0.2.20"));
  EXPECT_EQ(r.edns()->udpSize, 1232);

  Bytes nx = seed("dnsmasq_reply_nxdomain");
  EXPECT_EQ(parsed(nx).header().rcode, kRcodeNXDomain);
  Bytes mx = seed("dnsmasq_reply_noedns_mx");
  Message m = parsed(mx);
  EXPECT_FALSE(m.edns());
  EXPECT_EQ(m.answers().begin()->mx()->exchange, N("mail.example.test"));

  std::size_t n = 0;
  for (const auto& e :
       std::filesystem::directory_iterator(std::string(MARLEVO_SOURCE_DIR) + "/fuzz/corpus/dns_message_fuzz")) {
    SCOPED_TRACE(e.path().filename().string());
    Bytes wire = seed(e.path().filename().string());
    auto msg = Message::parse(wire);
    EXPECT_TRUE(msg) << msg.error().text();
    ++n;
  }
  EXPECT_GE(n, 10u);
}

}  // namespace
}  // namespace marlevo::dns
