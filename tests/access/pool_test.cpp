#include "access/pool.hpp"

#include <gtest/gtest.h>

namespace marlevo::access {
namespace {

IPAddr ip(std::string_view s) { return *IPAddr::parse(s); }
Prefix pfx(std::string_view s) { return *Prefix::parse(s); }

constexpr MonoTime t0{std::chrono::hours(1)};

std::string taken(std::optional<AddressPool::Taken> t) { return t ? t->address.toString() : "none"; }

TEST(AddressPool, RefusesAllButAlignedPrivateV4From16To30) {
  for (const char* p : {"8.8.8.0/24", "10.0.0.1/24", "10.0.0.0/15", "10.0.0.0/31", "10.0.0.0/32",
                        "172.32.0.0/16", "192.169.0.0/24", "fd00::/64", "::ffff:10.0.0.0/120"}) {
    SCOPED_TRACE(p);
    auto pool = AddressPool::New(pfx(p));
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error().text(), "lease_pool must be an aligned private IPv4 subnet between /16 and /30");
  }
  EXPECT_FALSE(AddressPool::New(Prefix()));
}

TEST(AddressPool, LeasesNetworkPlusTwoToBroadcastMinusOne) {
  struct Case {
    const char* prefix;
    std::size_t capacity;
    const char* first;
    const char* last;
    const char* gateway;
  } cases[] = {
      {"192.168.7.252/30", 1, "192.168.7.254", "192.168.7.254", "192.168.7.253"},
      {"10.9.0.0/29", 5, "10.9.0.2", "10.9.0.6", "10.9.0.1"},
      {"172.16.0.0/16", 65533, "172.16.0.2", "172.16.255.254", "172.16.0.1"},
      {"172.31.255.0/24", 253, "172.31.255.2", "172.31.255.254", "172.31.255.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    auto pool = AddressPool::New(pfx(c.prefix));
    ASSERT_TRUE(pool) << pool.error().text();
    EXPECT_EQ(pool->capacity(), c.capacity);
    auto all = pool->leasable();
    ASSERT_EQ(all.size(), c.capacity);
    EXPECT_EQ(all.front(), ip(c.first));
    EXPECT_EQ(all.back(), ip(c.last));
    // Every address comes out once, in ascending order, with the gateway.
    for (std::size_t i = 0; i < c.capacity; ++i) {
      auto t = pool->take(t0, nullptr);
      ASSERT_TRUE(t);
      ASSERT_EQ(t->address, all[i]);
      ASSERT_EQ(t->gateway, ip(c.gateway));
    }
    EXPECT_FALSE(pool->take(t0, nullptr));
  }
}

TEST(AddressPool, ReturnedAddressesWaitFiveMinutesAndComeBackFirstInFirstOut) {
  auto pool = *AddressPool::New(pfx("10.0.0.0/29"));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.take(t0, nullptr));
  pool.put(ip("10.0.0.5"), t0);
  pool.put(ip("10.0.0.2"), t0 + std::chrono::seconds(10));
  pool.put(ip("10.0.0.4"), t0 + std::chrono::seconds(20));
  EXPECT_EQ(taken(pool.take(t0 + std::chrono::seconds(299), nullptr)), "none");
  EXPECT_EQ(taken(pool.take(t0 + std::chrono::seconds(300), nullptr)), "10.0.0.5");
  // The next one's quarantine has not passed yet.
  EXPECT_EQ(taken(pool.take(t0 + std::chrono::seconds(300), nullptr)), "none");
  EXPECT_EQ(taken(pool.take(t0 + std::chrono::seconds(400), nullptr)), "10.0.0.2");
  EXPECT_EQ(taken(pool.take(t0 + std::chrono::seconds(400), nullptr)), "10.0.0.4");
  EXPECT_EQ(taken(pool.take(t0 + std::chrono::hours(9), nullptr)), "none");
}

TEST(AddressPool, TrackedAddressesGoBackWithNewQuarantine) {
  auto pool = *AddressPool::New(pfx("10.0.0.0/29"));
  AddressSet tracked{ip("10.0.0.2"), ip("10.0.0.3")};
  EXPECT_EQ(taken(pool.take(t0, &tracked)), "10.0.0.4");
  EXPECT_EQ(pool.free(), 4u);  // .5 .6 and the two tracked ones, re-queued
  EXPECT_EQ(taken(pool.take(t0, &tracked)), "10.0.0.5");
  EXPECT_EQ(taken(pool.take(t0, &tracked)), "10.0.0.6");
  // Only the re-queued ones are left, still in quarantine.
  EXPECT_EQ(taken(pool.take(t0, &tracked)), "none");
  EXPECT_EQ(pool.free(), 2u);
  EXPECT_EQ(taken(pool.take(t0 + std::chrono::seconds(299), nullptr)), "none");
  AddressSet stillThree{ip("10.0.0.3")};
  EXPECT_EQ(taken(pool.take(t0 + std::chrono::seconds(300), &stillThree)), "10.0.0.2");
  EXPECT_EQ(taken(pool.take(t0 + std::chrono::seconds(300), &stillThree)), "none");
  // .3 came up again while tracked: another five minutes from then.
  EXPECT_EQ(taken(pool.take(t0 + std::chrono::seconds(599), nullptr)), "none");
  EXPECT_EQ(taken(pool.take(t0 + std::chrono::seconds(600), nullptr)), "10.0.0.3");
}

TEST(AddressPool, RingNeverOverflows) {
  auto pool = *AddressPool::New(pfx("10.0.0.0/30"));
  pool.put(ip("10.0.0.2"), t0);  // nothing was taken: ignored
  EXPECT_EQ(pool.free(), 1u);
  EXPECT_EQ(taken(pool.take(t0, nullptr)), "10.0.0.2");
  EXPECT_EQ(taken(pool.take(t0 + std::chrono::hours(1), nullptr)), "none");
}

}  // namespace
}  // namespace marlevo::access
