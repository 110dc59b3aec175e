// The CONNECT-IP wire profile: capsules read from a byte stream, address and
// route entries, the profile the exit announces, and the checks each end
// applies to what the other sends.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "chunks.hpp"
#include "core/async.hpp"
#include "http/h3/frame.hpp"
#include "masque/errors.hpp"
#include "masque/wire.hpp"
#include "tunnel/errors.hpp"

namespace marlevo::masque {
namespace {

using testing::ChunkReader;

IPAddr ip(std::string_view text) {
  auto a = IPAddr::parse(text);
  EXPECT_TRUE(a) << text;
  return a ? *a : IPAddr{};
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(seed + i * 7);
  return b;
}

// ---- Capsules --------------------------------------------------------------

struct Read {
  std::uint64_t type;
  Bytes value;
};
struct Drained {
  std::vector<Read> capsules;
  Error end;
};

asio::awaitable<Drained> readAll(CapsuleReader& reader) {
  Drained out;
  while (true) {
    auto c = co_await reader.readCapsule();
    if (!c) {
      out.end = c.error();
      co_return out;
    }
    out.capsules.push_back({c->type, Bytes(c->value.begin(), c->value.end())});
  }
}

Drained drain(http::Reader& source) {
  asio::io_context io;
  CapsuleReader reader(source);
  auto out = marlevo::testing::runCo(io, readAll(reader));
  return out ? *out : Drained{};
}

TEST(CapsuleReader, KeepsKnownTypesAndSkipsOthersAcrossAnyChunking) {
  // Big values force the reader to move a partial capsule to the front of
  // its buffer; the unknown type has a two-byte varint type.
  const Bytes a = pattern(5000, 1), b = pattern(8192, 2), c = pattern(8192, 3), d = pattern(3, 4);
  const Bytes stream = concat({capsule(kAddressAssign, a), capsule(0x40, pattern(100, 9)),
                               capsule(kRouteAdvertisement, b), capsule(kAddressRequest, c),
                               capsule(0x2a, pattern(8192, 5)), capsule(kAddressAssign, d), capsule(kAddressAssign, {})});
  for (std::size_t chunk : {std::size_t(1), std::size_t(7), std::size_t(1000), std::size_t(4096), stream.size()}) {
    SCOPED_TRACE(chunk);
    auto source = ChunkReader::split(stream, chunk);
    Drained got = drain(source);
    ASSERT_EQ(got.capsules.size(), 7u);
    const std::pair<std::uint64_t, const Bytes*> want[] = {
        {kAddressAssign, &a}, {0x40, nullptr}, {kRouteAdvertisement, &b}, {kAddressRequest, &c},
        {0x2a, nullptr},      {kAddressAssign, &d}, {kAddressAssign, nullptr}};
    for (std::size_t i = 0; i < 7; ++i) {
      EXPECT_EQ(got.capsules[i].type, want[i].first) << i;
      EXPECT_EQ(got.capsules[i].value, want[i].second ? *want[i].second : Bytes{}) << i;
    }
    EXPECT_EQ(got.end, marlevo::errs::eof()) << got.end.text();
  }
}

TEST(CapsuleReader, ReadsInChunksNotBytes) {
  const Bytes stream = concat({capsule(kAddressAssign, pattern(40, 1)), capsule(kRouteAdvertisement, pattern(20, 2)),
                               capsule(0x77, pattern(100, 3))});
  ChunkReader source({stream});
  Drained got = drain(source);
  EXPECT_EQ(got.capsules.size(), 3u);
  EXPECT_EQ(source.reads, 2);  // the data, then the end
}

TEST(CapsuleReader, ValueLimitHoldsForEveryType) {
  struct Case {
    std::uint64_t type;
    std::size_t length;
    bool ok;
  };
  const Case cases[] = {
      {kAddressAssign, 8192, true}, {kAddressAssign, 8193, false}, {kRouteAdvertisement, 8193, false},
      {0x1234, 8192, true},         {0x1234, 8193, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.type << "/" << c.length);
    auto source = ChunkReader::split(capsule(c.type, pattern(c.length, 1)), 512);
    Drained got = drain(source);
    if (c.ok) {
      ASSERT_EQ(got.capsules.size(), 1u);
      EXPECT_EQ(got.end, marlevo::errs::eof());
    } else {
      EXPECT_TRUE(got.capsules.empty());
      EXPECT_EQ(got.end, errs::incompatibleCapsule());
      EXPECT_EQ(got.end.text(), "session policy rejected: incompatible CONNECT-IP capsule");
      // Refused from the header alone: the value was never read.
      EXPECT_EQ(source.reads, 1);
    }
  }
  // The largest length a varint can say, with no value behind it.
  Bytes huge;
  http::h3::appendVarint(huge, 0x1234);
  http::h3::appendVarint(huge, http::h3::kMaxVarint);
  ChunkReader source({huge});
  EXPECT_EQ(drain(source).end, errs::incompatibleCapsule());
}

TEST(CapsuleReader, EndInsideACapsuleIsUnexpected) {
  const Bytes kept = capsule(kAddressAssign, pattern(50, 1));
  const Bytes skipped = capsule(0x40, pattern(100, 2));
  struct Case {
    const char* name;
    Bytes data;
  };
  const Case cases[] = {
      {"half a type varint", Bytes{0x40}},
      {"type without length", Bytes{0x01}},
      {"kept value cut short", Bytes(kept.begin(), kept.end() - 1)},
      {"skipped value cut short", Bytes(skipped.begin(), skipped.end() - 1)},
      {"after a whole capsule", concat({kept, Bytes{0x03, 0x05, 0x00}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = ChunkReader::split(c.data, 3);
    EXPECT_EQ(drain(source).end, http::errs::unexpectedEOF());
  }
}

TEST(CapsuleReader, PassesTheSourcesOwnErrors) {
  // A clean end is the source's end, not a failure of the capsule layer.
  ChunkReader empty({});
  EXPECT_EQ(drain(empty).end, marlevo::errs::eof());

  const Error reset = Error::make("stream reset");
  const Bytes kept = capsule(kAddressAssign, pattern(50, 1));
  for (std::size_t cut : {std::size_t(0), std::size_t(1), std::size_t(10)}) {
    ChunkReader source({Bytes(kept.begin(), kept.begin() + std::ptrdiff_t(cut))}, reset);
    EXPECT_EQ(drain(source).end, reset) << cut;
  }
}

// ---- Address and route entries ------------------------------------------

TEST(AddressEntry, ParsesAndAdvances) {
  Bytes wire;
  appendAddress(wire, 0, ip("192.0.2.7"), 32);
  appendAddress(wire, 0x3fffffffffffffff, ip("2001:db8::9"), 128);
  appendAddress(wire, 5, ip("10.0.0.0"), 8);
  appendAddress(wire, 6, ip("10.0.0.128"), 25);  // the last prefix bit set
  appendAddress(wire, 7, ip("::"), 0);
  const std::tuple<std::uint64_t, IPAddr, int> want[] = {
      {0, ip("192.0.2.7"), 32}, {0x3fffffffffffffff, ip("2001:db8::9"), 128}, {5, ip("10.0.0.0"), 8},
      {6, ip("10.0.0.128"), 25}, {7, ip("::"), 0}};
  std::span<const std::uint8_t> in(wire);
  for (const auto& [id, addr, prefix] : want) {
    auto e = parseAddress(in);
    ASSERT_TRUE(e) << e.error().text();
    EXPECT_EQ(e->requestID, id);
    EXPECT_EQ(e->addr, addr);
    EXPECT_EQ(e->prefixLength, prefix);
  }
  EXPECT_TRUE(in.empty());
}

TEST(AddressEntry, RefusesBadEntriesWithoutConsumingThem) {
  Bytes v6short{0x00, 0x06};
  v6short.resize(2 + 16);  // the address, no prefix length
  Bytes v6wide{0x00, 0x06};
  v6wide.resize(2 + 16);
  v6wide.push_back(129);
  struct Case {
    const char* name;
    Bytes data;
  };
  const Case cases[] = {
      {"empty", {}},
      {"request ID cut short", {0x40}},
      {"no version", {0x00}},
      {"version 5", {0x00, 0x05, 10, 0, 0, 1, 32}},
      {"version 0", {0x00, 0x00, 10, 0, 0, 1, 32}},
      {"IPv4 address cut short", {0x00, 0x04, 10, 0, 0}},
      {"IPv4 without prefix length", {0x00, 0x04, 10, 0, 0, 1}},
      {"IPv6 without prefix length", v6short},
      {"IPv4 prefix 33", {0x00, 0x04, 10, 0, 0, 1, 33}},
      {"IPv6 prefix 129", v6wide},
      {"host byte beyond /24", {0x00, 0x04, 10, 0, 0, 1, 24}},
      {"host bit beyond /25", {0x00, 0x04, 10, 0, 0, 0x40, 25}},
      {"any bit beyond /0", {0x00, 0x04, 0, 0, 0, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::span<const std::uint8_t> in(c.data);
    auto e = parseAddress(in);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), errs::incompatibleCapsule());
    EXPECT_EQ(in.size(), c.data.size());
  }
}

TEST(Profile, RoutesCoverEachVersionInUse) {
  const Bytes v4{4, 0, 0, 0, 0, 255, 255, 255, 255, 0};
  Bytes v6{6};
  v6.resize(1 + 16, 0x00);
  v6.resize(1 + 32, 0xff);
  v6.push_back(0);
  EXPECT_EQ(newProfile({ip("10.0.0.2")}).routes, v4);
  EXPECT_EQ(newProfile({ip("10.0.0.2"), ip("192.0.2.3")}).routes, v4);
  EXPECT_EQ(newProfile({ip("2001:db8::2")}).routes, v6);
  // IPv4 first, whatever the order of the addresses.
  EXPECT_EQ(newProfile({ip("2001:db8::2"), ip("10.0.0.2"), ip("2001:db8::3")}).routes, concat({v4, v6}));
}

TEST(Profile, AssignValueListsEachAddressWithItsFullPrefix) {
  Profile p = newProfile({ip("10.0.0.2"), ip("2001:db8::2")});
  Bytes want{0, 4, 10, 0, 0, 2, 32, 0, 6, 0x20, 0x01, 0x0d, 0xb8};
  want.resize(want.size() + 11);
  want.push_back(2);
  want.push_back(128);
  EXPECT_EQ(assignValue(p), want);
  EXPECT_EQ(capsule(kAddressAssign, assignValue(p)), concat({Bytes{1, std::uint8_t(want.size())}, want}));
}

TEST(Profile, ValidAddresses) {
  std::vector<IPAddr> many;
  for (int i = 0; i < 65; ++i) many.push_back(IPAddr::v4(10, 0, 1, std::uint8_t(i + 1)));
  const std::vector<IPAddr> max(many.begin(), many.begin() + 64);
  std::array<std::uint8_t, 16> doc{0x20, 0x01, 0x0d, 0xb8};
  doc[15] = 1;
  std::array<std::uint8_t, 16> mapped{};
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 192;
  mapped[14] = 2;
  mapped[15] = 1;
  struct Case {
    const char* name;
    std::vector<IPAddr> addrs;
    bool ok;
  };
  const Case cases[] = {
      {"one IPv4", {ip("192.0.2.1")}, true},
      {"private IPv4 and IPv6", {ip("10.0.0.2"), ip("fd00::2")}, true},
      {"64", max, true},
      {"none", {}, false},
      {"65", many, false},
      {"duplicate", {ip("10.0.0.2"), ip("2001:db8::1"), ip("10.0.0.2")}, false},
      {"zone", {IPAddr::v6(doc, "eth0")}, false},
      {"IPv4-mapped", {IPAddr::v6(mapped)}, false},
      {"invalid", {IPAddr{}}, false},
      {"unspecified", {ip("0.0.0.0")}, false},
      {"unspecified IPv6", {ip("::")}, false},
      {"loopback", {ip("127.0.0.1")}, false},
      {"loopback IPv6", {ip("::1")}, false},
      {"multicast", {ip("224.0.0.1")}, false},
      {"multicast IPv6", {ip("ff02::1")}, false},
      {"link-local", {ip("169.254.1.1")}, false},
      {"link-local IPv6", {ip("fe80::1")}, false},
      {"broadcast", {ip("255.255.255.255")}, false},
      {"one bad among good", {ip("10.0.0.2"), ip("127.0.0.1")}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(validAddresses(c.addrs), c.ok) << c.name;
}

// ---- Capsule-Protocol ---------------------------------------------------

TEST(CapsuleProtocolHeader, OnlyTheBooleanTrue) {
  const std::pair<std::string_view, bool> cases[] = {
      {"?1", true},
      {"?1;a=b", true},
      {" ?1 ", true},
      {"?1;a", true},
      {"?1;a=?0;b=\"x\\\"y\";c=:AQ==:;d=-1.5;e=*tok/en", true},
      {"?1; a=1", true},
      {"?0", false},
      {"1", false},
      {"?1,?1", false},
      {"", false},
      {" ", false},
      {"?", false},
      {"?2", false},
      {"?10", false},
      {"\"?1\"", false},
      {"?1;", false},
      {"?1;A=b", false},
      {"?1;a=", false},
      {"?1 ;a=b", false},
      {"?1;a=\"open", false},
      {"?1;a=1.2345", false},
      {"\t?1", false},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(capsuleHeader(value), want) << '"' << value << '"';
}

// ---- What the client accepts from the exit --------------------------------

class ClientChecks : public ::testing::Test {
 protected:
  Profile p = newProfile({ip("10.0.0.2"), ip("2001:db8::2")});
};

TEST_F(ClientChecks, AddressAssignMustListExactlyTheProfile) {
  auto entries = [](std::initializer_list<std::tuple<std::uint64_t, IPAddr, std::uint8_t>> list) {
    Bytes out;
    for (const auto& [id, addr, prefix] : list) appendAddress(out, id, addr, prefix);
    return out;
  };
  const IPAddr a = ip("10.0.0.2"), b = ip("2001:db8::2");
  struct Case {
    const char* name;
    Bytes value;
    bool ok;
  };
  const Case cases[] = {
      {"as announced", assignValue(p), true},
      {"other order", entries({{0, b, 128}, {0, a, 32}}), true},
      {"unexpected address", entries({{0, a, 32}, {0, ip("2001:db8::3"), 128}}), false},
      {"one fewer", entries({{0, a, 32}}), false},
      {"one more", entries({{0, a, 32}, {0, b, 128}, {0, ip("10.0.0.3"), 32}}), false},
      {"twice the same", entries({{0, a, 32}, {0, a, 32}}), false},
      {"request ID 1", entries({{1, a, 32}, {0, b, 128}}), false},
      {"short prefix", entries({{0, ip("10.0.0.2"), 31}, {0, b, 128}}), false},
      {"trailing byte", concat({assignValue(p), Bytes{0}}), false},
      {"empty", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(matchAddrs(p, c.value), c.ok);
    auto s = validate(p, kAddressAssign, c.value);
    EXPECT_EQ(bool(s), c.ok);
    if (!s) { EXPECT_EQ(s.error(), errs::incompatibleCapsule()); }
  }
}

TEST_F(ClientChecks, RoutesMustMatchByteForByte) {
  EXPECT_TRUE(validate(p, kRouteAdvertisement, p.routes));
  for (std::size_t i = 0; i < p.routes.size(); ++i) {
    Bytes changed = p.routes;
    changed[i] ^= 0x01;
    EXPECT_FALSE(matchRoutes(p, changed)) << i;
  }
  EXPECT_FALSE(matchRoutes(p, std::span(p.routes).first(p.routes.size() - 1)));
  EXPECT_FALSE(matchRoutes(p, concat({p.routes, Bytes{0}})));
  EXPECT_FALSE(matchRoutes(p, newProfile({ip("10.0.0.2")}).routes));
  auto s = validate(p, kRouteAdvertisement, {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), errs::incompatibleCapsule());
}

TEST_F(ClientChecks, AddressRequestsAreRefusedOtherTypesPass) {
  Bytes request;
  appendAddress(request, 1, ip("10.0.0.9"), 32);
  auto s = validate(p, kAddressRequest, request);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), errs::incompatibleCapsule());
  EXPECT_TRUE(is(s.error(), carrier::ErrPolicyRejected()));
  EXPECT_TRUE(validate(p, 0x2a, Bytes{0xff, 0xff}));
  EXPECT_TRUE(validate(p, 0, {}));
}

// ---- What the exit answers ----------------------------------------------

TEST(DeclineRequests, AnswersEachRequestWithNothingThenTheProfile) {
  Profile p = newProfile({ip("10.0.0.2"), ip("2001:db8::2")});
  Bytes request;
  appendAddress(request, 5, ip("10.1.2.3"), 32);
  appendAddress(request, 7, ip("::"), 0);
  auto answer = declineRequests(p, request);
  ASSERT_TRUE(answer) << answer.error().text();

  Bytes value{5, 4, 0, 0, 0, 0, 32, 7, 6};
  value.resize(value.size() + 16);
  value.push_back(128);
  value = concat({value, assignValue(p)});
  EXPECT_EQ(*answer, capsule(kAddressAssign, value));
}

TEST(DeclineRequests, RefusesMalformedRequests) {
  Profile p = newProfile({ip("10.0.0.2")});
  auto requests = [](std::initializer_list<std::uint64_t> ids) {
    Bytes out;
    for (std::uint64_t id : ids) appendAddress(out, id, ip("10.0.0.0"), 24);
    return out;
  };
  Bytes sixtyFour, sixtyFive;
  for (std::uint64_t id = 1; id <= 64; ++id) appendAddress(sixtyFour, id, ip("2001:db8::"), 64);
  sixtyFive = concat({sixtyFour, requests({65})});
  struct Case {
    const char* name;
    Bytes request;
    bool ok;
  };
  const Case cases[] = {
      {"one", requests({9}), true},
      {"64", sixtyFour, true},
      {"65", sixtyFive, false},
      {"ID 5 twice", requests({5, 7, 5}), false},
      {"ID 0", requests({0}), false},
      {"ID 0 after others", requests({5, 0}), false},
      {"empty", {}, false},
      {"trailing byte", concat({requests({5}), Bytes{0x00}}), false},
      {"bad entry", Bytes{0x05, 0x04, 10, 0, 0, 1, 24}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = declineRequests(p, c.request);
    EXPECT_EQ(bool(answer), c.ok);
    if (!answer) { EXPECT_EQ(answer.error(), errs::incompatibleCapsule()); }
  }
  // The answer to 64 requests is one capsule the reader accepts.
  auto answer = declineRequests(p, sixtyFour);
  ASSERT_TRUE(answer);
  ChunkReader source({*answer});
  Drained got = drain(source);
  ASSERT_EQ(got.capsules.size(), 1u);
  std::span<const std::uint8_t> in(got.capsules[0].value);
  for (std::uint64_t id = 1; id <= 65; ++id) {
    auto e = parseAddress(in);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->requestID, id == 65 ? 0 : id);
    EXPECT_EQ(e->addr, id == 65 ? ip("10.0.0.2") : ip("::"));
  }
  EXPECT_TRUE(in.empty());
}

}  // namespace
}  // namespace marlevo::masque
