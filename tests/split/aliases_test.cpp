// Alias addresses: which targets may be reached directly, and the table's
// lifetimes, reuse, sweep and exhaustion.
#include "split/aliases.hpp"

#include <gtest/gtest.h>

#include "split/addresses.hpp"

namespace marlevo::split {
namespace {

IPAddr ip(std::string_view s) { return *IPAddr::parse(s); }

TEST(PublicTarget, JudgesEveryRange) {
  struct Case {
    const char* address;
    bool ok;
  } cases[] = {
      {"77.88.8.8", true},           {"8.8.8.8", true},          {"10.1.2.3", false},
      {"172.16.0.1", false},          {"192.168.1.1", false},     {"127.0.0.1", false},
      {"169.254.1.1", false},         {"0.1.2.3", false},         {"100.64.0.1", false},
      {"192.0.0.8", false},           {"192.0.2.1", false},       {"192.88.99.1", false},
      {"198.51.100.1", false},        {"203.0.113.9", false},     {"240.0.0.1", false},
      {"255.255.255.255", false},     {"224.0.0.1", false},       {"198.18.0.1", false},
      {"198.19.255.255", false},      {"198.20.0.1", true},       {"2a02:6b8::1", true},
      {"2001:db8::1", false},         {"2001::1", false},         {"2001:2::1", false},
      {"2002::1", false},             {"3fff::1", false},         {"fec0::1", false},
      {"fc00::1", false},             {"fe80::1", false},         {"::1", false},
      {"4000::1", false},             {"::ffff:8.8.8.8", false},  {"64:ff9b::808:808", true},
      {"64:ff9b::a01:203", false},    {"fd4d:6172:6c65:1::5", false},
  };
  for (const auto& c : cases) EXPECT_EQ(publicTarget(ip(c.address)), c.ok) << c.address;
}

struct Table : ::testing::Test {
  std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
  AddressTable table{{}, [this] { return now; }, 0xfffffffe};
  void advance(int seconds) { now += std::chrono::seconds(seconds); }
};

TEST_F(Table, AliasesLiveAtMostThirtySecondsAfterTheLastAnswer) {
  auto a = table.alias(ip("93.184.216.34"), 300);
  ASSERT_TRUE(a);
  EXPECT_TRUE(kAliasRange4.contains(*a));
  advance(29);
  EXPECT_EQ(table.real(*a), ip("93.184.216.34"));
  advance(1);
  EXPECT_FALSE(table.real(*a)) << "expired at 30 s";

  // The same real address keeps its alias; a new answer extends it, a
  // shorter one never shortens it.
  auto again = table.alias(ip("93.184.216.34"), 10);
  EXPECT_EQ(again, a);
  EXPECT_EQ(table.real(*a), ip("93.184.216.34"));
  EXPECT_EQ(table.alias(ip("93.184.216.34"), 1), a);
  advance(9);
  EXPECT_TRUE(table.real(*a));
  advance(1);
  EXPECT_FALSE(table.real(*a));

  // A TTL of 0 still lives a second.
  auto b = table.alias(ip("93.184.216.35"), 0);
  ASSERT_TRUE(b);
  EXPECT_TRUE(table.real(*b));
  advance(1);
  EXPECT_FALSE(table.real(*b));
}

TEST_F(Table, CountersWrapAndBothFamiliesUseTheirRanges) {
  auto a = table.alias(ip("93.184.216.34"), 5);
  auto b = table.alias(ip("93.184.216.35"), 5);
  auto c = table.alias(ip("2a00:1450::1"), 5);
  ASSERT_TRUE(a && b && c);
  // 0xfffffffe mod 131072, then 0xffffffff, then the counter wraps to 0.
  EXPECT_EQ(*a, ip("198.19.255.254"));
  EXPECT_EQ(*b, ip("198.19.255.255"));
  EXPECT_EQ(*c, ip("fd4d:6172:6c65:1::"));
}

TEST_F(Table, RefusesTargetsThatAreNotPublic) {
  for (const char* t : {"10.0.0.1", "198.18.0.1", "192.0.2.1", "fe80::1"}) {
    auto a = table.alias(ip(t), 5);
    ASSERT_FALSE(a) << t;
    EXPECT_TRUE(is(a.error(), errs::invalidDirectTarget()));
  }
}

TEST_F(Table, FullTableIsSweptThenRefused) {
  std::uint32_t base = 0x01000000;  // 1.0.0.0 upwards
  for (std::uint32_t i = 0; i < kMaxAliases; ++i) ASSERT_TRUE(table.alias(IPAddr::v4(base + i), 1)) << i;
  auto full = table.alias(IPAddr::v4(base + kMaxAliases), 1);
  ASSERT_FALSE(full);
  EXPECT_TRUE(is(full.error(), errs::tableFull()));
  advance(1);
  EXPECT_TRUE(table.alias(IPAddr::v4(base + kMaxAliases), 1)) << "the sweep drops what expired";
  EXPECT_EQ(table.size(), 1u);
}

TEST_F(Table, ClearForgetsEveryAlias) {
  auto a = table.alias(ip("93.184.216.34"), 30);
  ASSERT_TRUE(a);
  table.clear();
  EXPECT_FALSE(table.real(*a));
}

TEST(TableReserve, BlocksComeFromTheReserveFunction) {
  int calls = 0;
  AddressTable t([&]() -> Result<std::uint32_t> {
    if (++calls > 1) return fail("no more blocks");
    return 256 * 7;
  });
  for (int i = 0; i < 256; ++i) {
    auto a = t.alias(IPAddr::v4(0x01000000 + std::uint32_t(i)), 5);
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, IPAddr::v4(kAliasRange4.addr().v4HostOrder() + 256 * 7 + std::uint32_t(i)));
  }
  auto next = t.alias(ip("93.184.216.34"), 5);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().text(), "no more blocks");
}

}  // namespace
}  // namespace marlevo::split
