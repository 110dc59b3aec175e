// Writing messages: compression down to the byte, round trips through the
// parser, truncation at the size limit (with and without EDNS0), the builder's
// refusals, and rebuilding a reply from another message's records the way a
// resolver in the middle does.
#include <gtest/gtest.h>

#include "dns/dns.hpp"
#include "fixtures.hpp"

namespace marlevo::dns {
namespace {

using testing::ip;
using testing::N;
using testing::parsed;
using testing::Wire;

Header response(std::uint16_t id) {
  return Header{.id = id, .response = true, .recursionDesired = true, .recursionAvailable = true};
}

Bytes built(Builder& b, Bytes& buf) {
  auto n = b.finish();
  EXPECT_TRUE(n) << n.error().text();
  return n ? Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)) : Bytes{};
}

TEST(Builder, CompressesOwnersAndDataAgainstEarlierNames) {
  Bytes buf(512);
  Builder b(buf, response(0x0101));
  ASSERT_TRUE(b.addQuestion({N("www.example.com"), kTypeA, kClassIN}));
  ASSERT_TRUE(b.addCNAME(Section::answer, N("www.example.com"), 30, N("web.example.com")));
  ASSERT_TRUE(b.addAddress(Section::answer, N("web.example.com"), 30, ip("192.0.2.1")));
  Bytes want = Wire()
                   .header(0x0101, 0x8180, 1, 2, 0, 0)
                   .name("www.example.com")  // 12: www, 16: example, 24: com
                   .u16(kTypeA)
                   .u16(kClassIN)
                   .ptr(12)
                   .rr(kTypeCNAME, kClassIN, 30, 6)
                   .label("web")  // 45
                   .ptr(16)
                   .ptr(45)
                   .rr(kTypeA, kClassIN, 30, 4)
                   .raw({192, 0, 2, 1})
                   .b;
  EXPECT_EQ(built(b, buf), want);
}

TEST(Builder, CompressionKeepsCaseByteForByte) {
  // The question's "Example" differs from the answer's "example": only "com"
  // may be shared, or the answer would come back spelled like the question.
  Bytes buf(512);
  Builder b(buf, response(1));
  ASSERT_TRUE(b.addQuestion({N("WWW.Example.com"), kTypeAAAA, kClassIN}));
  ASSERT_TRUE(b.addAddress(Section::answer, N("www.example.com"), 5, ip("2001:db8::5")));
  Bytes out = built(b, buf);
  Bytes want = Wire()
                   .header(1, 0x8180, 1, 1, 0, 0)
                   .name("WWW.Example.com")
                   .u16(kTypeAAAA)
                   .u16(kClassIN)
                   .labels("www.example")
                   .ptr(24)
                   .rr(kTypeAAAA, kClassIN, 5, 16)
                   .raw({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5})
                   .b;
  EXPECT_EQ(out, want);
  Message m = parsed(out);
  EXPECT_EQ(m.answers().begin()->name.text(), "www.example.com");
}

// One message with a record of every kind the builder writes.
Bytes everyKind(std::span<std::uint8_t> buf, Header h = response(0x4242)) {
  Builder b(buf, h);
  const Bytes txt{5, 'h', 'e', 'l', 'l', 'o'};
  const Bytes cookie = Wire().u16(10).u16(8).raw({9, 8, 7, 6, 5, 4, 3, 2}).b;
  EXPECT_TRUE(b.addQuestion({N("Mail.Example.org"), kTypeANY, kClassIN}));
  EXPECT_TRUE(b.addCNAME(Section::answer, N("mail.example.org"), 300, N("mx1.example.org")));
  EXPECT_TRUE(b.addAddress(Section::answer, N("mx1.example.org"), 300, ip("198.51.100.7")));
  EXPECT_TRUE(b.addAddress(Section::answer, N("mx1.example.org"), 300, ip("2001:db8::7")));
  EXPECT_TRUE(b.addRaw(Section::answer, N("mx1.example.org"), kTypeTXT, kClassIN, 300, txt));
  EXPECT_TRUE(b.addRaw(Section::answer, N("mx1.example.org"), 0xFF00, 3, 1, {}));
  EXPECT_TRUE(b.addSOA(Section::authority, N("example.org"), 900,
                       Soa{N("ns1.example.org"), N("hostmaster.example.org"), 1, 2, 3, 4, 5}));
  EXPECT_TRUE(b.addEDNS(Edns{.udpSize = 1232, .version = 0, .dnssecOK = true, .flags = 0, .options = cookie}));
  auto n = b.finish();
  EXPECT_TRUE(n) << n.error().text();
  return Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n ? *n : 0));
}

TEST(Builder, RoundTripsThroughTheParser) {
  Bytes buf(1024);
  const Bytes first = everyKind(buf);
  Message m = parsed(first);
  EXPECT_EQ(m.header(), response(0x4242));
  EXPECT_EQ(m.question().name.text(), "Mail.Example.org");
  EXPECT_EQ(m.count(Section::answer), 5);
  EXPECT_EQ(m.count(Section::authority), 1);
  EXPECT_EQ(m.count(Section::additional), 1);
  auto soa = m.authorities().begin()->soa();
  ASSERT_TRUE(soa);
  EXPECT_EQ(soa->rname, N("hostmaster.example.org"));
  EXPECT_EQ(soa->expire, 4u);
  ASSERT_TRUE(m.edns());
  EXPECT_TRUE(m.edns()->dnssecOK);
  EXPECT_EQ(m.edns()->options.size(), 12u);
  // Encoding what was parsed gives the same bytes again.
  Bytes again(1024);
  auto n = Encode(m, again);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(Bytes(again.begin(), again.begin() + static_cast<std::ptrdiff_t>(*n)), first);
}

TEST(Builder, ReEncodesRecordsOfAnotherMessage) {
  // A reply compressed by someone else: its CNAME data points into its own
  // question and records, which are not where they will be in ours.
  Wire w;
  w.header(0x7777, 0x81A0, 1, 3, 1, 0).name("x.cdn.example").u16(kTypeA).u16(kClassIN);
  w.ptr(12).rr(kTypeCNAME, kClassIN, 600, 5);
  std::uint16_t t = w.here();
  w.label("yy").ptr(14);  // yy.cdn.example
  w.ptr(t).rr(kTypeA, kClassIN, 600, 4).raw({203, 0, 113, 9});
  w.ptr(t).rr(kTypeMX, kClassIN, 600, 4).u16(5).ptr(t);
  w.ptr(14).rr(kTypeNS, kClassIN, 600, 2).ptr(t);
  Message reply = parsed(w.b);

  // Keep the CNAME with a lower TTL, change the address, drop the rest; a
  // different question spelling moves every offset.
  Header h = reply.header();
  h.authenticData = false;
  Bytes buf(512);
  Builder b(buf, h);
  ASSERT_TRUE(b.addQuestion({N("x.cdn.example"), kTypeA, kClassIN}));
  for (const Record& rr : reply.answers()) {
    if (rr.type == kTypeCNAME) {
      ASSERT_TRUE(b.addRecord(Section::answer, rr.withTTL(std::min<std::uint32_t>(rr.ttl, 30))));
    } else if (rr.type == kTypeA) {
      ASSERT_TRUE(b.addAddress(Section::answer, rr.name, 30, ip("198.18.0.1")));
    } else {
      ASSERT_TRUE(b.addRecord(Section::answer, rr));
    }
  }
  for (const Record& rr : reply.authorities()) ASSERT_TRUE(b.addRecord(Section::authority, rr));
  Bytes out = built(b, buf);
  Message m = parsed(out);
  EXPECT_FALSE(m.header().authenticData);
  std::vector<std::string> got;
  for (const Record& rr : m.answers()) {
    std::string line = rr.name.text() + " " + std::to_string(rr.ttl) + " ";
    if (auto a = rr.address()) line += a->toString();
    if (auto t = rr.target()) line += t->text();
    got.push_back(line);
  }
  for (const Record& rr : m.authorities()) got.push_back(rr.name.text() + " NS " + rr.target()->text());
  EXPECT_EQ(got, (std::vector<std::string>{"x.cdn.example 30 yy.cdn.example", "yy.cdn.example 30 198.18.0.1",
                                           "yy.cdn.example 600 yy.cdn.example", "cdn.example NS yy.cdn.example"}));
}

// A reply for "big.example" with `n` A records.
struct Big {
  Bytes buf = Bytes(65535);
  std::size_t questionEnd = 12 + 13 + 4;
  Result<std::size_t> build(std::size_t n, std::size_t limit, bool edns, bool ednsFirst = false,
                            bool* truncated = nullptr) {
    Builder b(buf, response(9), limit);
    const Bytes pad = Wire().u16(12).u16(20).raw(Bytes(20, 0)).b;
    if (!b.addQuestion({N("big.example"), kTypeA, kClassIN})) return fail("question");
    if (ednsFirst && edns && !b.addEDNS(Edns{.udpSize = 4096, .options = pad})) return fail("edns");
    for (std::size_t i = 0; i < n; ++i) {
      Section s = ednsFirst ? Section::additional : Section::answer;
      if (!b.addAddress(s, N("big.example"), 60, IPAddr::v4(std::uint32_t(0xC6336400 + i)))) return fail("record");
    }
    if (!ednsFirst && edns && !b.addEDNS(Edns{.udpSize = 4096, .options = pad})) return fail("edns");
    if (truncated) *truncated = b.truncated();
    return b.finish();
  }
};

TEST(Builder, TruncatesToHeaderQuestionAndBareOPT) {
  struct Case {
    std::string_view what;
    std::size_t records;
    std::size_t limit;
    bool edns, ednsFirst;
    bool truncated;
  };
  // Each A record after the first owner costs 2 + 10 + 4 = 16 bytes.
  const Case cases[] = {
      {"fits 512", 20, 512, false, false, false},
      {"too big for 512", 40, 512, false, false, true},
      {"too big for 512 with EDNS0", 40, 512, true, false, true},
      {"OPT before the records that overflow", 40, 512, true, true, true},
      {"fits 1232 with EDNS0", 60, 1232, true, false, false},
      {"too big for 1232", 100, 1232, true, false, true},
      {"fits 65535", 100, 65535, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Big big;
    bool truncated = false;
    auto n = big.build(c.records, c.limit, c.edns, c.ednsFirst, &truncated);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_LE(*n, c.limit);
    EXPECT_EQ(truncated, c.truncated);
    Bytes out(big.buf.begin(), big.buf.begin() + static_cast<std::ptrdiff_t>(*n));
    Message m = parsed(out);
    EXPECT_EQ(m.header().truncated, c.truncated);
    EXPECT_EQ(m.header().id, 9);
    EXPECT_EQ(m.question().name, N("big.example"));
    EXPECT_EQ(m.edns().has_value(), c.edns);
    if (c.truncated) {
      EXPECT_EQ(*n, big.questionEnd + (c.edns ? 11 : 0));
      EXPECT_EQ(m.count(Section::answer), 0);
      EXPECT_EQ(m.count(Section::additional), c.edns ? 1 : 0);
      if (c.edns) {
        EXPECT_EQ(m.edns()->udpSize, 4096);
        EXPECT_TRUE(m.edns()->options.empty());
      }
    } else {
      EXPECT_EQ(m.count(c.ednsFirst ? Section::additional : Section::answer), c.records + (c.ednsFirst ? 1 : 0));
    }
  }
}

TEST(Builder, TruncatesExactlyAtTheLimit) {
  Big big;
  auto whole = big.build(30, 65535, true);
  ASSERT_TRUE(whole);
  bool truncated = true;
  auto at = big.build(30, *whole, true, false, &truncated);
  ASSERT_TRUE(at);
  EXPECT_FALSE(truncated);
  EXPECT_EQ(*at, *whole);
  auto below = big.build(30, *whole - 1, true, false, &truncated);
  ASSERT_TRUE(below);
  EXPECT_TRUE(truncated);
  EXPECT_EQ(*below, big.questionEnd + 11);
}

TEST(Builder, DropsEveryRecordAfterTruncating) {
  Bytes buf(512);
  Builder b(buf, response(3), 100);
  ASSERT_TRUE(b.addQuestion({N("a.example"), kTypeA, kClassIN}));
  ASSERT_TRUE(b.addRaw(Section::answer, N("a.example"), kTypeTXT, kClassIN, 1, Bytes(80, 1)));
  EXPECT_TRUE(b.truncated());
  // Small enough to fit, but the message is already cut.
  ASSERT_TRUE(b.addAddress(Section::answer, N("a.example"), 1, ip("192.0.2.1")));
  ASSERT_TRUE(b.addAddress(Section::additional, N("a.example"), 1, ip("192.0.2.1")));
  ASSERT_TRUE(b.addEDNS(Edns{.udpSize = 1232}));
  Bytes out = built(b, buf);
  Message m = parsed(out);
  EXPECT_TRUE(m.header().truncated);
  EXPECT_EQ(m.count(Section::answer), 0);
  EXPECT_EQ(m.count(Section::additional), 1);
  EXPECT_EQ(m.edns()->udpSize, 1232);
}

TEST(Builder, LargeAnswerTruncatedOverUDPAndWholeOverTCP) {
  // A query announcing 4096 bytes, an answer of about 1500: over UDP the
  // response may take 1232 bytes, over TCP all of it.
  Bytes query = Wire()
                    .header(0x5151, 0x0100, 1, 0, 0, 1)
                    .name("big.example")
                    .u16(kTypeA)
                    .u16(kClassIN)
                    .u8(0)
                    .rr(kTypeOPT, 4096, 0, 0)
                    .b;
  Message q = parsed(query);
  auto answer = [&](std::size_t limit, Bytes& buf) {
    Builder b(buf, response(q.header().id), limit);
    EXPECT_TRUE(b.addQuestion(q.question()));
    for (std::uint32_t i = 0; i < 92; ++i) {
      EXPECT_TRUE(b.addAddress(Section::answer, q.question().name, 60, IPAddr::v4(0xC6336400 + i)));
    }
    auto n = b.finish();
    EXPECT_TRUE(n);
    return Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n ? *n : 0));
  };
  Bytes buf(65535);
  Bytes tcp = answer(65535, buf);
  EXPECT_GT(tcp.size(), 1450u);
  EXPECT_LT(tcp.size(), 1550u);
  EXPECT_EQ(parsed(tcp).count(Section::answer), 92);
  Bytes udp = answer(UDPPayloadLimit(q, 1232), buf);
  Message m = parsed(udp);
  EXPECT_TRUE(m.header().truncated);
  EXPECT_EQ(m.count(Section::answer), 0);
  EXPECT_EQ(m.question(), q.question());
}

TEST(Builder, ManyNamesPastTheCompressionTableAndThePointerRange) {
  // 2000 owners: more than the compression table holds, and most of them past
  // the 16 KiB that pointers can reach; each must still come back as written.
  Bytes buf(65535);
  Builder b(buf, response(11));
  ASSERT_TRUE(b.addQuestion({N("zone.example"), kTypeANY, kClassIN}));
  const Bytes data(8, 0xAB);
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(
        b.addRaw(Section::answer, N("host-" + std::to_string(i) + ".zone.example"), kTypeTXT, kClassIN, 1, data));
  }
  ASSERT_FALSE(b.truncated());
  Bytes out = built(b, buf);
  EXPECT_GT(out.size(), 0x4000u);
  Message m = parsed(out);
  int i = 0;
  for (const Record& rr : m.answers()) {
    EXPECT_EQ(rr.name.text(), "host-" + std::to_string(i) + ".zone.example");
    EXPECT_EQ(Bytes(rr.data.begin(), rr.data.end()), data);
    ++i;
  }
  EXPECT_EQ(i, 2000);
}

TEST(Builder, RefusalsLeaveTheMessageAsItWas) {
  // Every call that fails writes nothing: finish() gives what the good calls made.
  Bytes ref(512), buf(512);
  Builder b(buf, response(5), 200);
  const Bytes garbage{0xC0};
  const Bytes badOptions{0, 1, 0, 9};
  const std::string l63(63, 'q');
  ASSERT_TRUE(b.addQuestion({N("q.example"), kTypeA, kClassIN}));
  struct Case {
    std::string_view what;
    Status got;
    std::string_view error;
  };
  const Case before[] = {
      {"question too big for the limit",
       b.addQuestion({N(l63 + "." + l63 + "." + l63 + "." + l63.substr(2)), kTypeA, kClassIN}),
       "DNS message buffer too small"},
      {"record in the question section", b.addAddress(Section::question, N("q.example"), 1, ip("192.0.2.1")),
       "DNS sections written out of order"},
      {"CNAME data that does not decode",
       b.addRecord(Section::answer, Record(N("q.example"), kTypeCNAME, kClassIN, 1, garbage)),
       "malformed DNS message: bad CNAME record data"},
      {"A data of 3 bytes", b.addRecord(Section::answer, Record(N("q.example"), kTypeA, kClassIN, 1, Bytes{1, 2, 3})),
       "malformed DNS message: bad A record data"},
      {"no address", b.addAddress(Section::answer, N("q.example"), 1, IPAddr{}),
       "malformed DNS message: bad A record data"},
      {"OPT as an answer", b.addRecord(Section::answer, Record(Name(), kTypeOPT, 512, 0, {})),
       "malformed DNS message: OPT record outside the additional section"},
  };
  for (const Case& c : before) {
    ASSERT_FALSE(c.got) << c.what;
    EXPECT_EQ(c.got.error().text(), c.error) << c.what;
  }
  ASSERT_TRUE(b.addAddress(Section::answer, N("q.example"), 1, ip("192.0.2.1")));
  const Case after[] = {
      {"question after a record", b.addQuestion({N("r.example"), kTypeA, kClassIN}),
       "DNS sections written out of order"},
      {"OPT with a broken option", b.addEDNS(Edns{.udpSize = 512, .options = badOptions}),
       "malformed DNS message: bad OPT record data"},
  };
  for (const Case& c : after) {
    ASSERT_FALSE(c.got) << c.what;
    EXPECT_EQ(c.got.error().text(), c.error) << c.what;
  }
  ASSERT_TRUE(b.addEDNS(Edns{.udpSize = 512}));
  auto twice = b.addEDNS(Edns{.udpSize = 512});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text(), "malformed DNS message: more than one OPT record");
  auto late = b.addAddress(Section::authority, N("q.example"), 1, ip("192.0.2.1"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "DNS sections written out of order");
  EXPECT_FALSE(b.truncated());
  Bytes out = built(b, buf);
  Builder again(ref, response(5));
  ASSERT_TRUE(again.addQuestion({N("q.example"), kTypeA, kClassIN}));
  ASSERT_TRUE(again.addAddress(Section::answer, N("q.example"), 1, ip("192.0.2.1")));
  ASSERT_TRUE(again.addEDNS(Edns{.udpSize = 512}));
  EXPECT_EQ(out, built(again, ref));
}

TEST(Builder, BufferAndRcodeLimits) {
  Bytes tiny(11);
  Builder small(tiny, response(1));
  EXPECT_EQ(small.addQuestion({N("a"), kTypeA, kClassIN}).error(), errs::bufferTooSmall());
  EXPECT_EQ(small.finish().error(), errs::bufferTooSmall());

  Bytes buf(512);
  Header h = response(1);
  h.rcode = 16;  // BADVERS
  Builder noOpt(buf, h);
  auto n = noOpt.finish();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(), "extended response code without an OPT record");

  Builder withOpt(buf, h);
  ASSERT_TRUE(withOpt.addEDNS(Edns{.udpSize = 1232, .version = 0}));
  Bytes out = built(withOpt, buf);
  EXPECT_EQ(out[3] & 0x0F, 0);
  Message m = parsed(out);
  EXPECT_EQ(m.header().rcode, 16);

  h.rcode = 0x1000;
  Builder beyond(buf, h);
  ASSERT_TRUE(beyond.addEDNS(Edns{.udpSize = 1232}));
  EXPECT_EQ(beyond.finish().error(), errs::extendedRcode());
}

TEST(Truncate, CutsLongMessagesInPlace) {
  struct Case {
    std::string_view what;
    std::size_t records;
    bool edns;
    std::size_t limit;
    bool cut;
  };
  const Case cases[] = {
      {"short enough", 10, true, 512, false},
      {"too long, no EDNS0", 100, false, 512, true},
      {"too long, EDNS0 kept without options", 100, true, 1232, true},
      {"limit below header and question", 100, true, 30, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Big big;
    auto n = big.build(c.records, 65535, c.edns);
    ASSERT_TRUE(n);
    Bytes wire(big.buf.begin(), big.buf.begin() + static_cast<std::ptrdiff_t>(*n));
    Message m = parsed(wire);
    auto cut = Truncate(m, wire, c.limit);
    if (c.limit < big.questionEnd + 11) {
      ASSERT_FALSE(cut);
      EXPECT_EQ(cut.error(), errs::bufferTooSmall());
      continue;
    }
    ASSERT_TRUE(cut) << cut.error().text();
    EXPECT_EQ(*cut == *n, !c.cut);
    Bytes out(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(*cut));
    Message t = parsed(out);
    EXPECT_EQ(t.header().truncated, c.cut);
    EXPECT_EQ(t.question(), (Question{N("big.example"), kTypeA, kClassIN}));
    EXPECT_EQ(t.edns().has_value(), c.edns);
    if (c.cut) {
      EXPECT_EQ(t.count(Section::answer), 0);
      if (c.edns) {
        EXPECT_EQ(t.edns()->udpSize, 4096);
        EXPECT_TRUE(t.edns()->options.empty());
      }
    }
  }
  // Into another buffer, leaving the original alone.
  Big big;
  auto n = big.build(100, 65535, false);
  Bytes wire(big.buf.begin(), big.buf.begin() + static_cast<std::ptrdiff_t>(*n));
  const Bytes original = wire;
  Message m = parsed(wire);
  Bytes other(512);
  auto cut = Truncate(m, other, 512);
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, big.questionEnd);
  EXPECT_EQ(wire, original);
}

}  // namespace
}  // namespace marlevo::dns
