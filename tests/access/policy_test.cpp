#include "access/policy.hpp"

#include <gtest/gtest.h>

#include "core/encoding.hpp"
#include "tls/tls.hpp"
#include "carrier/admission.hpp"

namespace marlevo::access {
namespace {

constexpr std::string_view kUUID = "0b7e6f2a-1c3d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr std::string_view kUUID2 = "1b7e6f2a-1c3d-4e5f-9a9b-0c1d2e3f4a5b";
// 43 characters of URL-safe Base64 that decode to 32 bytes.
constexpr std::string_view kLegacy = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

TEST(KeyDigest, IsSHA256OfWholeHeaderValue) {
  EXPECT_EQ(hexEncode(keyDigest("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string header = "Bearer " + std::string(kUUID);
  EXPECT_EQ(tokenDigest(kUUID), keyDigest(header));
  EXPECT_NE(tokenDigest(kUUID), keyDigest(kUUID));
}

TEST(Policy, WithCredentialsBuildsNewPolicyAndKeepsTLS) {
  auto now = std::chrono::system_clock::now();
  auto key = tls::makeCertificate({"exit.example", now - std::chrono::minutes(5), now + std::chrono::hours(1)});
  ASSERT_TRUE(key);
  auto cfg = tls::ServerConfig::make({.certificates = {*key}});
  ASSERT_TRUE(cfg);
  TLSConfigHandle tls = *cfg;
  Policy base(tls);
  std::vector<Credential> first{{"alice", std::string(kUUID), std::nullopt}};
  auto p1 = base.WithCredentials(first);
  ASSERT_TRUE(p1) << p1.error().text();
  EXPECT_EQ(base.size(), 0u);
  EXPECT_EQ(p1->TLSConfig(), tls);

  auto expiry = SystemTime(std::chrono::seconds(1'800'000'000));
  std::vector<Credential> second{{"bob", std::string(kLegacy), expiry}};
  auto p2 = p1->WithCredentials(second);
  ASSERT_TRUE(p2) << p2.error().text();
  EXPECT_EQ(p1->size(), 1u);
  ASSERT_EQ(p2->size(), 2u);
  const Grant* alice = p2->find(tokenDigest(kUUID));
  const Grant* bob = p2->find(tokenDigest(kLegacy));
  ASSERT_TRUE(alice && bob);
  EXPECT_EQ(alice->id, "alice");
  EXPECT_FALSE(alice->expires);
  EXPECT_EQ(bob->id, "bob");
  EXPECT_EQ(bob->expires, expiry);
  EXPECT_EQ(p2->TLSConfig(), tls);
}

TEST(Policy, WithCredentialsRefusesBadInputAndBuildsNothing) {
  auto base = Policy().WithCredentials(std::vector<Credential>{{"alice", std::string(kUUID), std::nullopt}});
  ASSERT_TRUE(base);
  struct Case {
    const char* name;
    std::vector<Credential> creds;
    const Error& want;
  } cases[] = {
      {"empty peer ID", {{"", std::string(kUUID2), std::nullopt}}, errs::invalidCredential()},
      {"upper-case UUID", {{"bob", "0B7E6F2A-1C3D-4E5F-8A9B-0C1D2E3F4A5B", std::nullopt}}, errs::invalidCredential()},
      {"empty token", {{"bob", "", std::nullopt}}, errs::invalidCredential()},
      {"padded legacy token", {{"bob", std::string(kLegacy) + "=", std::nullopt}}, errs::invalidCredential()},
      {"token of the receiver", {{"bob", std::string(kUUID), std::nullopt}}, errs::duplicateToken()},
      {"token twice in the list",
       {{"bob", std::string(kUUID2), std::nullopt}, {"carol", std::string(kUUID2), std::nullopt}},
       errs::duplicateToken()},
      {"bad entry after a good one",
       {{"bob", std::string(kUUID2), std::nullopt}, {"carol", "x", std::nullopt}},
       errs::invalidCredential()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = base->WithCredentials(c.creds);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), c.want);
    EXPECT_EQ(base->size(), 1u);
  }
  EXPECT_EQ(errs::invalidCredential().text(), "invalid peer ID or token");
  EXPECT_EQ(errs::duplicateToken().text(), "duplicate peer token");
}

TEST(CheckKeySessionLimit, AcceptsOneToThree) {
  for (int n : {1, 2, 3}) EXPECT_TRUE(CheckKeySessionLimit(n)) << n;
  for (int n : {0, 4, -1, 100}) {
    auto s = CheckKeySessionLimit(n);
    ASSERT_FALSE(s) << n;
    EXPECT_EQ(s.error().text(), "max_sessions_per_key must be an integer from 1 to 3");
  }
}

TEST(AdmissionErrors, ExpiredAndRevokedWrapRejected) {
  namespace t = carrier::errs;
  EXPECT_EQ(t::credentialExpired().text(), "credential rejected: expired");
  EXPECT_EQ(t::credentialRevoked().text(), "credential rejected: revoked");
  EXPECT_TRUE(is(t::credentialExpired(), t::credentialRejected()));
  EXPECT_TRUE(is(t::credentialRevoked(), t::credentialRejected()));
  EXPECT_FALSE(is(t::credentialRevoked(), t::credentialExpired()));
}

}  // namespace
}  // namespace marlevo::access
