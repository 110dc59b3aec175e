#include "access/registry.hpp"

#include <algorithm>
#include <cctype>

#include "access/registry_fixture.hpp"

namespace marlevo::access {
namespace {

using namespace testing;

class Admission : public RegistryFixture {};

TEST_F(Admission, HeaderMustBeExactlyOneBearerValueWithValidToken) {
  const std::string token = "0b7e6f2a-1c3d-4e5f-8a9b-0c1d2e3f4a5b";
  std::string upper = token;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  const std::string legacy = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
  auto reg = leasing("10.0.0.0/29", 3,
                     policy({{"alice", token, std::nullopt}, {"alice", uuid(2), std::nullopt},
                             {"bob", legacy, std::nullopt}}));
  struct Case {
    const char* name;
    std::vector<std::string> headers;
  } refused[] = {
      {"no header", {}},
      {"two headers", {"Bearer " + token, "Bearer " + token}},
      {"upper-case UUID", {"Bearer " + upper}},
      {"lower-case scheme", {"bearer " + token}},
      {"scheme only", {"Bearer "}},
      {"scheme without blank", {"Bearer"}},
      {"two blanks", {"Bearer  " + token}},
      {"trailing blank", {"Bearer " + token + " "}},
      {"unknown token", {"Bearer " + uuid(99)}},
      {"legacy token with padding", {"Bearer " + legacy + "="}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto a = reg->Admit(Context::background(), c.headers);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), terrs::credentialRejected());
  }
  // None of the refusals leased anything.
  EXPECT_EQ(reg->activeSessions(), 0u);
  auto a = admit(*reg, token);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->peerID, "alice");
  auto as = carrier::SessionAssignment(a->session);
  ASSERT_TRUE(as);
  EXPECT_EQ(as->address, ip("10.0.0.2"));
  EXPECT_EQ(as->gateway, ip("10.0.0.1"));
  EXPECT_EQ(leased(*reg, legacy), "10.0.0.3");
}

TEST_F(Admission, EndedRequestIsRejected) {
  auto reg = leasing("10.0.0.0/30", 1, policy({{"alice", uuid(1), std::nullopt}}));
  Context request = Context::background().child();
  request.cancel();
  auto a = admit(*reg, uuid(1), request);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), terrs::credentialRejected());
  EXPECT_EQ(leased(*reg, uuid(1)), "10.0.0.2");
}

// The order of the checks decides what a client is told: unknown key,
// expiry, key limit, flow state, pool.
TEST_F(Admission, ChecksRunInFixedOrder) {
  enum Holder { nobody, sameKey, otherKey };
  struct Case {
    const char* name;
    Holder holder;  // who holds the only address of a /30
    bool expired;   // the requesting key's expiry has passed
    bool stale;     // the last flow observation is 60 s old
    bool unknown;   // the request carries an unknown token
    const Error* want;
  } cases[] = {
      {"unknown key before everything", sameKey, true, true, true, &terrs::credentialRejected()},
      {"expiry before key limit", sameKey, true, true, false, &terrs::credentialExpired()},
      {"key limit before flow state", sameKey, false, true, false, &terrs::keySessionLimit()},
      {"flow state before pool", otherKey, false, true, false, &terrs::addressStateUnavailable()},
      {"pool last", otherKey, false, false, false, &terrs::addressPoolExhausted()},
      {"admits", nobody, false, false, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reg = leasing("10.0.0.0/30", 1,
                       policy({{"alice", uuid(1), in(1000s)}, {"bob", uuid(2), std::nullopt}}));
    if (c.holder != nobody) {
      ASSERT_TRUE(admit(*reg, c.holder == sameKey ? uuid(1) : uuid(2)));
    }
    if (c.expired) advance(1000s);
    reg->ObserveFlows(clock.monotonic(), AddressSet{});
    if (c.stale) advance(60s);
    auto a = admit(*reg, c.unknown ? uuid(3) : uuid(1));
    if (c.want == nullptr) {
      EXPECT_TRUE(a) << a.error().text();
    } else {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error(), *c.want) << a.error().text();
    }
  }
}

TEST_F(Admission, SlashThirtyQuarantinesItsOnlyAddressFiveMinutes) {
  auto reg = leasing("192.168.50.0/30", 1, policy({{"alice", uuid(1), std::nullopt}, {"bob", uuid(2), std::nullopt}}));
  auto first = admit(*reg, uuid(1));
  ASSERT_TRUE(first);
  EXPECT_EQ(carrier::SessionAssignment(first->session)->address, ip("192.168.50.2"));
  EXPECT_EQ(carrier::SessionAssignment(first->session)->gateway, ip("192.168.50.1"));
  EXPECT_EQ(leased(*reg, uuid(2)), "session address pool exhausted");
  first->release();
  EXPECT_TRUE(first->session.done());
  EXPECT_EQ(leased(*reg, uuid(2)), "session address pool exhausted");
  advance(299s);
  EXPECT_EQ(leased(*reg, uuid(2)), "session address pool exhausted");
  advance(1s);
  EXPECT_EQ(leased(*reg, uuid(2)), "192.168.50.2");
}

TEST_F(Admission, AddressesGoOutAscendingThenInOrderOfReturn) {
  auto reg = leasing("10.1.2.0/29", 3, policy({{"alice", uuid(1), std::nullopt}, {"bob", uuid(2), std::nullopt}}));
  std::vector<carrier::Admission> s;
  for (const char* want : {"10.1.2.2", "10.1.2.3", "10.1.2.4", "10.1.2.5", "10.1.2.6"}) {
    auto a = admit(*reg, s.size() < 3 ? uuid(1) : uuid(2));
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(carrier::SessionAssignment(a->session)->address.toString(), want);
    s.push_back(*a);
  }
  s[3].release();  // .5
  s[0].release();  // .2
  EXPECT_EQ(leased(*reg, uuid(1)), "session address pool exhausted");
  advance(300s);
  EXPECT_EQ(leased(*reg, uuid(1)), "10.1.2.5");
  EXPECT_EQ(leased(*reg, uuid(2)), "10.1.2.2");
  EXPECT_EQ(leased(*reg, uuid(2)), "session address pool exhausted");
}

TEST_F(Admission, TrackedAddressIsSkippedAndRetriedAfterQuarantine) {
  auto p = policy({{"alice", uuid(1), std::nullopt}});
  auto reg = leasing("10.0.0.0/29", 3, p);
  reg->ObserveFlows(clock.monotonic(), AddressSet{ip("10.0.0.2")});
  EXPECT_EQ(leased(*reg, uuid(1)), "10.0.0.3");

  auto one = leasing("10.0.0.0/30", 3, p);
  one->ObserveFlows(clock.monotonic(), AddressSet{ip("10.0.0.2")});
  EXPECT_EQ(leased(*one, uuid(1)), "session address pool exhausted");
  advance(299s);
  one->ObserveFlows(clock.monotonic(), AddressSet{});
  EXPECT_EQ(leased(*one, uuid(1)), "session address pool exhausted");
  advance(1s);
  EXPECT_EQ(leased(*one, uuid(1)), "10.0.0.2");
}

TEST_F(Admission, KeySessionLimitCountsPerKey) {
  auto reg = leasing("10.0.0.0/24", 2, policy({{"alice", uuid(1), std::nullopt}, {"bob", uuid(2), std::nullopt}}));
  auto a1 = admit(*reg, uuid(1));
  ASSERT_TRUE(admit(*reg, uuid(1)));
  EXPECT_EQ(leased(*reg, uuid(1)), "concurrent session limit reached for this key");
  EXPECT_EQ(leased(*reg, uuid(2)), "10.0.0.4");
  a1->release();
  EXPECT_EQ(leased(*reg, uuid(1)), "10.0.0.5");
  EXPECT_EQ(leased(*reg, uuid(1)), "concurrent session limit reached for this key");
}

TEST_F(Admission, StalePeerHoldsItsSlotUntilReleased) {
  auto reg = fixed(policy({{"alice", uuid(1), std::nullopt}, {"alice", uuid(2), std::nullopt}}));
  EXPECT_FALSE(reg->Dynamic());
  Context request = Context::background().child();
  auto first = admit(*reg, uuid(1), request);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->peerID, "alice");
  EXPECT_FALSE(carrier::SessionAssignment(first->session));
  EXPECT_EQ(leased(*reg, uuid(2)), "peer already has an active session");
  // The client went away but the session has not ended yet.
  request.cancel();
  ASSERT_TRUE(first->session.done());
  EXPECT_EQ(leased(*reg, uuid(2)), "peer already has an active session");
  first->release();
  EXPECT_EQ(leased(*reg, uuid(2)), "no assignment");
}

TEST_F(Admission, ReleaseActsOnceAndOnlyOnItsOwnLease) {
  // Dynamic: a second release must neither return the address twice nor
  // drop the key's count below zero.
  auto reg = leasing("10.0.0.0/29", 1, policy({{"alice", uuid(1), std::nullopt}}));
  auto a = admit(*reg, uuid(1));
  ASSERT_TRUE(a);
  a->release();
  EXPECT_EQ(a->session.cause(), marlevo::errs::canceled());
  a->release();
  EXPECT_EQ(leased(*reg, uuid(1)), "10.0.0.3");
  EXPECT_EQ(leased(*reg, uuid(1)), "concurrent session limit reached for this key");

  auto one = leasing("10.0.0.0/30", 1, policy({{"alice", uuid(1), std::nullopt}, {"bob", uuid(2), std::nullopt}}));
  auto b = admit(*one, uuid(1));
  b->release();
  b->release();
  advance(300s);
  EXPECT_EQ(leased(*one, uuid(2)), "10.0.0.2");
  EXPECT_EQ(leased(*one, uuid(1)), "session address pool exhausted");

  // Static: the old release after a newer lease took the slot.
  auto st = fixed(policy({{"alice", uuid(1), std::nullopt}}));
  auto old = admit(*st, uuid(1));
  old->release();
  auto newer = admit(*st, uuid(1));
  ASSERT_TRUE(newer);
  old->release();
  EXPECT_FALSE(newer->session.done());
  EXPECT_EQ(leased(*st, uuid(1)), "peer already has an active session");
}

TEST_F(Admission, ExpiryDuringSessionCancelsWithExpiredCause) {
  auto reg = leasing("10.0.0.0/29", 1, policy({{"alice", uuid(1), in(30s)}}));
  auto a = admit(*reg, uuid(1));
  ASSERT_TRUE(a);
  advance(29s);
  EXPECT_FALSE(a->session.done());
  advance(1s);
  ASSERT_TRUE(a->session.done());
  EXPECT_EQ(a->session.cause(), terrs::credentialExpired());
  // Cancelled but not released: still counts against the key.
  EXPECT_EQ(reg->activeSessions(), 1u);
  EXPECT_EQ(leased(*reg, uuid(1)), "credential rejected: expired");
}

TEST_F(Admission, FlowStateOlderThanSixtySecondsRefusesDynamicOnly) {
  auto p = policy({{"alice", uuid(1), std::nullopt}, {"bob", uuid(2), std::nullopt}});
  auto reg = leasing("10.0.0.0/24", 3, p);
  EXPECT_TRUE(reg->Dynamic());
  reg->ObserveFlows(clock.monotonic(), AddressSet{});
  advance(59s);
  EXPECT_EQ(leased(*reg, uuid(1)), "10.0.0.2");
  advance(1s);
  EXPECT_EQ(leased(*reg, uuid(1)), "session address safety state unavailable");
  reg->ObserveFlows(clock.monotonic(), AddressSet{});
  EXPECT_EQ(leased(*reg, uuid(1)), "10.0.0.3");
  reg->ObserveFlows(clock.monotonic(), std::nullopt);  // failed read
  EXPECT_EQ(leased(*reg, uuid(1)), "session address safety state unavailable");

  auto st = fixed(p);
  st->ObserveFlows(clock.monotonic(), std::nullopt);
  EXPECT_TRUE(admit(*st, uuid(2)));
}

class Replace : public RegistryFixture {};

TEST_F(Replace, RejudgesEveryActiveLease) {
  const auto never = std::optional<SystemTime>();
  struct Case {
    const char* name;
    std::optional<Clock::Duration> before;  // alice's expiry before the swap
    std::string newPeer;                    // alice's token afterwards; empty: removed
    std::optional<Clock::Duration> after;   // her expiry afterwards
    // When the session ends, counted from the swap; none: it keeps running.
    std::optional<Clock::Duration> endsIn;
    const Error* cause;
  } cases[] = {
      {"removed key is revoked", std::nullopt, "", std::nullopt, 0s, &terrs::credentialRevoked()},
      {"token moved to another peer is revoked", std::nullopt, "mallory", std::nullopt, 0s,
       &terrs::credentialRevoked()},
      {"unchanged key keeps running", std::nullopt, "alice", std::nullopt, std::nullopt, nullptr},
      {"expiry moved later is re-armed", 10s, "alice", 100s, 100s, &terrs::credentialExpired()},
      {"expiry moved earlier", 100s, "alice", 20s, 20s, &terrs::credentialExpired()},
      {"expiry moved into the past", 100s, "alice", -1s, 0s, &terrs::credentialExpired()},
      {"expiry dropped", 10s, "alice", std::nullopt, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto exp = [&](std::optional<Clock::Duration> d) { return d ? std::optional(in(*d)) : never; };
    Credential bob{"bob", uuid(2), std::nullopt};
    auto reg = fixed(policy({{"alice", uuid(1), exp(c.before)}, bob}));
    auto a = admit(*reg, uuid(1));
    auto b = admit(*reg, uuid(2));
    ASSERT_TRUE(a && b);

    std::vector<Credential> next{bob, {"carol", uuid(3), std::nullopt}};
    if (!c.newPeer.empty()) next.push_back({c.newPeer, uuid(1), exp(c.after)});
    reg->Replace(policy(next));
    pump();
    EXPECT_FALSE(b->session.done());
    if (c.endsIn && *c.endsIn == 0s) {
      ASSERT_TRUE(a->session.done());
      EXPECT_EQ(a->session.cause(), *c.cause);
      continue;
    }
    EXPECT_FALSE(a->session.done());
    if (!c.endsIn) {
      advance(24h);
      EXPECT_FALSE(a->session.done());
      continue;
    }
    advance(*c.endsIn - 1s);
    EXPECT_FALSE(a->session.done());
    advance(1s);
    ASSERT_TRUE(a->session.done());
    EXPECT_EQ(a->session.cause(), *c.cause);
  }
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST_F(Replace, SwapsTLSConfiguration) {
  auto tls1 = tlsConfig();
  auto tls2 = tlsConfig();
  auto reg = fixed(policy({}, tls1));
  EXPECT_EQ(reg->TLSConfig(), tls1);
  reg->Replace(policy({}, tls2));
  EXPECT_EQ(reg->TLSConfig(), tls2);
}

TEST(Registry, ConstructionChecksLimitThenPool) {
  asio::io_context io;
  struct Case {
    const char* prefix;
    int limit;
    const char* want;
  } cases[] = {
      {"8.8.8.0/24", 0, "max_sessions_per_key must be an integer from 1 to 3"},
      {"10.0.0.0/24", 4, "max_sessions_per_key must be an integer from 1 to 3"},
      {"8.8.8.0/24", 1, "lease_pool must be an aligned private IPv4 subnet between /16 and /30"},
      {"10.0.0.0/31", 3, "lease_pool must be an aligned private IPv4 subnet between /16 and /30"},
  };
  for (const auto& c : cases) {
    auto r = NewLeaseRegistry(Policy(), pfx(c.prefix), c.limit, io.get_executor());
    ASSERT_FALSE(r) << c.prefix;
    EXPECT_EQ(r.error().text(), c.want);
  }
}

TEST(Registry, LeaseRoutesNameEveryLeasableAddress) {
  asio::io_context io;
  auto reg = *NewLeaseRegistry(Policy(), pfx("10.0.0.0/29"), 1, io.get_executor());
  auto routes = reg->LeaseRoutes();
  ASSERT_TRUE(routes);
  ASSERT_EQ(routes->size(), 5u);
  for (const char* a : {"10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6"}) {
    ASSERT_TRUE(routes->contains(a)) << a;
    EXPECT_EQ(routes->at(a), std::vector<IPAddr>{ip(a)});
  }
  EXPECT_FALSE(NewStaticRegistry(Policy(), io.get_executor())->LeaseRoutes());
}

}  // namespace
}  // namespace marlevo::access
