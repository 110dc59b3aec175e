#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <cstring>

#include <gtest/gtest.h>

#include "access/conntrack.hpp"

namespace marlevo::access {
namespace {

using Buf = std::vector<std::uint8_t>;

Buf cat(std::initializer_list<Buf> parts) {
  Buf out;
  for (const Buf& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

template <class T>
Buf raw(const T& v) {
  Buf b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}

// One attribute, padded to four bytes; `len` overrides the length field.
Buf attr(std::uint16_t type, const Buf& payload, int len = -1) {
  nlattr a{static_cast<std::uint16_t>(len >= 0 ? len : 4 + payload.size()), type};
  Buf b = cat({raw(a), payload});
  b.resize((b.size() + 3) & ~std::size_t{3});
  return b;
}
Buf nest(std::uint16_t type, std::initializer_list<Buf> children) { return attr(type | NLA_F_NESTED, cat(children)); }
Buf v4(const char* s) {
  auto a = IPAddr::parse(s)->as4();
  return Buf(a.begin(), a.end());
}

Buf tuple(std::uint16_t type, const char* src, const char* dst) {
  return nest(type, {nest(CTA_TUPLE_IP, {attr(CTA_IP_V4_SRC, v4(src)), attr(CTA_IP_V4_DST, v4(dst))}),
                     nest(CTA_TUPLE_PROTO, {attr(CTA_PROTO_NUM, {6})})});
}

Buf gen(std::uint8_t family = AF_INET, std::uint8_t version = 0) { return {family, version, 0, 0}; }

// An entry as the kernel sends it, with attributes around the tuples.
Buf entryBody(const char* src, const char* dst, const char* rsrc, const char* rdst) {
  return cat({gen(), tuple(CTA_TUPLE_ORIG, src, dst), tuple(CTA_TUPLE_REPLY, rsrc, rdst),
              attr(CTA_STATUS | NLA_F_NET_BYTEORDER, {0, 0, 1, 0x8e}), attr(CTA_ID, {1, 2, 3, 4})});
}

constexpr std::uint16_t kEntry = 0x0100;

Buf msg(std::uint16_t type, const Buf& payload, std::uint32_t seq = 1, std::uint16_t flags = NLM_F_MULTI) {
  nlmsghdr h{static_cast<std::uint32_t>(16 + payload.size()), type, flags, seq, 4242};
  Buf b = cat({raw(h), payload});
  b.resize((b.size() + 3) & ~std::size_t{3});
  return b;
}
Buf done(const Buf& payload = raw(std::int32_t{0})) { return msg(NLMSG_DONE, payload); }
Buf entry(const char* src, const char* dst, const char* rsrc, const char* rdst) {
  return msg(kEntry, entryBody(src, dst, rsrc, rdst));
}

const Prefix kPool = *Prefix::parse("10.77.0.0/24");

Result<DumpStep> decode(const Buf& b, AddressSet& out, std::uint32_t port = 0, bool truncated = false) {
  return decodeConntrackDatagram({b, port, truncated}, kPool, out);
}

std::set<std::string> texts(const AddressSet& s) {
  std::set<std::string> out;
  for (const IPAddr& a : s) out.insert(a.toString());
  return out;
}

TEST(ConntrackCodec, RequestIsTwentyByteIPv4Dump) {
  auto req = conntrackDumpRequest();
  nlmsghdr h;
  std::memcpy(&h, req.data(), sizeof h);
  EXPECT_EQ(h.nlmsg_len, 20u);
  EXPECT_EQ(h.nlmsg_type, 0x0101);
  EXPECT_EQ(h.nlmsg_flags, 0x0301);
  EXPECT_EQ(h.nlmsg_seq, 1u);
  EXPECT_EQ(h.nlmsg_pid, 0u);
  EXPECT_EQ(Buf(req.begin() + 16, req.end()), (Buf{2, 0, 0, 0}));
}

TEST(ConntrackCodec, CollectsPoolAddressesOfBothDirectionsUntilDone) {
  AddressSet out;
  // A forwarded flow from a client and a locally answered one.
  auto step = decode(cat({entry("10.77.0.2", "93.184.216.34", "93.184.216.34", "198.51.100.1"),
                          entry("127.0.0.1", "10.77.0.9", "10.77.0.9", "127.0.0.1")}),
                     out);
  ASSERT_TRUE(step) << step.error().text();
  EXPECT_EQ(*step, DumpStep::more);
  step = decode(cat({entry("192.0.2.1", "192.0.2.2", "192.0.2.2", "10.77.0.200"), done()}), out);
  ASSERT_TRUE(step) << step.error().text();
  EXPECT_EQ(*step, DumpStep::done);
  EXPECT_EQ(texts(out), (std::set<std::string>{"10.77.0.2", "10.77.0.9", "10.77.0.200"}));
}

TEST(ConntrackCodec, DoneEndsTheDumpOnlyWithoutErrorCode) {
  struct Case {
    const char* name;
    Buf datagram;
    bool ok;
  } cases[] = {
      {"empty payload", done({}), true},
      {"code 0", done(), true},
      {"code 0 with extended ack after it", done(cat({raw(std::int32_t{0}), attr(1, {1, 2, 3, 4})})), true},
      {"negative code", done(raw(std::int32_t{-4})), false},
      {"positive code", done(raw(std::int32_t{1})), false},
      {"payload shorter than a code", done({0, 0}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AddressSet out;
    auto step = decode(c.datagram, out);
    ASSERT_EQ(step.has_value(), c.ok);
    if (c.ok) EXPECT_EQ(*step, DumpStep::done);
    else EXPECT_EQ(step.error(), errs::incompleteSnapshot());
  }
}

TEST(ConntrackCodec, RefusesEverythingButAWellFormedDump) {
  const Buf good = entry("10.77.0.2", "1.1.1.1", "1.1.1.1", "10.77.0.2");
  Buf truncatedTail = good;
  truncatedTail.resize(good.size() - 8);
  Buf shortLen = good;
  shortLen[0] = 12;  // nlmsg_len below the header size
  nlmsgerr err{-EPERM, {}};
  auto tupleWith = [](std::initializer_list<Buf> ip) {
    return nest(CTA_TUPLE_ORIG, {nest(CTA_TUPLE_IP, ip)});
  };
  auto withOrig = [&](const Buf& orig) {
    return msg(kEntry, cat({gen(), orig, tuple(CTA_TUPLE_REPLY, "1.1.1.1", "10.77.0.2")}));
  };
  // A sound entry whose attribute list ends with `tail`.
  auto withTail = [&](const Buf& tail) {
    return msg(kEntry, cat({entryBody("10.77.0.2", "1.1.1.1", "1.1.1.1", "10.77.0.2"), tail}));
  };
  struct Case {
    const char* name;
    Buf datagram;
    std::uint32_t port = 0;
    bool truncated = false;
  } cases[] = {
      {"sender is not the kernel", good, 1234},
      {"truncated by the receive buffer", good, 0, true},
      {"empty datagram", {}},
      {"message longer than the datagram", truncatedTail},
      {"message length below header", shortLen},
      {"stray bytes after the last message", cat({good, Buf(8, 0)})},
      {"garbage after done", cat({done(), Buf(4, 0)})},
      {"wrong sequence number", msg(kEntry, entryBody("10.77.0.2", "1.1.1.1", "1.1.1.1", "10.77.0.2"), 2)},
      {"dump interrupted", msg(kEntry, entryBody("10.77.0.2", "1.1.1.1", "1.1.1.1", "10.77.0.2"), 1,
                               NLM_F_MULTI | NLM_F_DUMP_INTR)},
      {"dump interrupted on done", msg(NLMSG_DONE, raw(std::int32_t{0}), 1, NLM_F_MULTI | NLM_F_DUMP_INTR)},
      {"netlink error", msg(NLMSG_ERROR, raw(err))},
      {"unexpected message type", msg(0x0102, entryBody("10.77.0.2", "1.1.1.1", "1.1.1.1", "10.77.0.2"))},
      {"no-op message", msg(NLMSG_NOOP, {})},
      {"IPv6 entry", msg(kEntry, cat({gen(AF_INET6), tuple(CTA_TUPLE_ORIG, "10.77.0.2", "1.1.1.1"),
                                      tuple(CTA_TUPLE_REPLY, "1.1.1.1", "10.77.0.2")}))},
      {"netfilter version 1", msg(kEntry, cat({gen(AF_INET, 1), tuple(CTA_TUPLE_ORIG, "10.77.0.2", "1.1.1.1"),
                                               tuple(CTA_TUPLE_REPLY, "1.1.1.1", "10.77.0.2")}))},
      {"entry without netfilter header", msg(kEntry, {2, 0})},
      {"reply tuple missing", msg(kEntry, cat({gen(), tuple(CTA_TUPLE_ORIG, "10.77.0.2", "1.1.1.1")}))},
      {"original tuple twice", msg(kEntry, cat({gen(), tuple(CTA_TUPLE_ORIG, "10.77.0.2", "1.1.1.1"),
                                                tuple(CTA_TUPLE_ORIG, "10.77.0.3", "1.1.1.1"),
                                                tuple(CTA_TUPLE_REPLY, "1.1.1.1", "10.77.0.2")}))},
      {"source twice", withOrig(tupleWith({attr(CTA_IP_V4_SRC, v4("10.77.0.2")), attr(CTA_IP_V4_SRC, v4("1.1.1.1")),
                                           attr(CTA_IP_V4_DST, v4("1.1.1.1"))}))},
      {"destination missing", withOrig(tupleWith({attr(CTA_IP_V4_SRC, v4("10.77.0.2"))}))},
      {"address of 16 bytes", withOrig(tupleWith({attr(CTA_IP_V4_SRC, Buf(16, 10)), attr(CTA_IP_V4_DST, v4("1.1.1.1"))}))},
      {"address of 3 bytes", withOrig(tupleWith({attr(CTA_IP_V4_SRC, {10, 77, 0}), attr(CTA_IP_V4_DST, v4("1.1.1.1"))}))},
      {"tuple without IP", withOrig(nest(CTA_TUPLE_ORIG, {nest(CTA_TUPLE_PROTO, {attr(CTA_PROTO_NUM, {6})})}))},
      {"attribute length below 4", withTail(attr(CTA_MARK, {}, 2))},
      {"attribute longer than its list", withTail(attr(CTA_MARK, {0, 0, 0, 0}, 12))},
      {"attribute padding cut off by the list's end", withTail(cat({raw(nlattr{7, CTA_MARK}), Buf{0, 0, 0}}))},
      {"bytes after the last attribute", withTail(Buf{0, 0})},
      {"nested list not ending exactly",
       withOrig(attr(CTA_TUPLE_ORIG | NLA_F_NESTED,
                     cat({nest(CTA_TUPLE_IP, {attr(CTA_IP_V4_SRC, v4("10.77.0.2")), attr(CTA_IP_V4_DST, v4("1.1.1.1"))}),
                          Buf{1, 2, 3, 4, 5, 6}})))},
      {"good entry then a bad one",
       cat({good, msg(kEntry, cat({gen(AF_INET6), tuple(CTA_TUPLE_ORIG, "10.77.0.2", "1.1.1.1"),
                                   tuple(CTA_TUPLE_REPLY, "1.1.1.1", "10.77.0.2")}))})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AddressSet out;
    auto step = decode(c.datagram, out, c.port, c.truncated);
    ASSERT_FALSE(step);
    EXPECT_EQ(step.error(), errs::incompleteSnapshot());
    EXPECT_EQ(step.error().text(), "incomplete netfilter conntrack snapshot");
  }
}

TEST(ConntrackCodec, AttributeFlagsAreMaskedAndEntriesNeedNotCoverPool) {
  AddressSet out;
  // Types carry the nested and byte-order flags; an entry may name no pool
  // address at all.
  Buf body = cat({gen(), attr(CTA_TUPLE_ORIG | NLA_F_NESTED | NLA_F_NET_BYTEORDER,
                              nest(CTA_TUPLE_IP | NLA_F_NET_BYTEORDER,
                                   {attr(CTA_IP_V4_SRC | NLA_F_NET_BYTEORDER, v4("10.77.0.7")),
                                    attr(CTA_IP_V4_DST, v4("8.8.8.8"))})),
                  tuple(CTA_TUPLE_REPLY, "8.8.8.8", "192.0.2.1")});
  auto step = decode(cat({msg(kEntry, body), entry("1.1.1.1", "2.2.2.2", "2.2.2.2", "1.1.1.1")}), out);
  ASSERT_TRUE(step) << step.error().text();
  EXPECT_EQ(texts(out), (std::set<std::string>{"10.77.0.7"}));
}

TEST(ConntrackCodec, UnpaddedLastMessageIsAccepted) {
  AddressSet out;
  Buf d = cat({entry("10.77.0.2", "1.1.1.1", "1.1.1.1", "10.77.0.2"), done(Buf{0, 0, 0, 0, 9, 9})});
  d.resize(d.size() - 2);  // the done message ends exactly at its length
  auto step = decode(d, out);
  ASSERT_TRUE(step) << step.error().text();
  EXPECT_EQ(*step, DumpStep::done);
}

}  // namespace
}  // namespace marlevo::access
