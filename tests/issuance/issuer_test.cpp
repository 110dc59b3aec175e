#include "issuance/issuer.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "access/policy.hpp"
#include "core/files.hpp"
#include "fixture.hpp"
#include "issuance/errors.hpp"
#include "issuance/state_codec.hpp"

namespace marlevo::issuance::testing {
namespace {

using namespace std::chrono_literals;

template <class T>
std::string textOf(const Result<T>& r) {
  return r ? "" : r.error().text();
}
std::string textOf(const Status& s) { return s ? "" : s.error().text(); }

class Issuer : public ::testing::Test {
 protected:
  Issuer() {
    config.subnet = *Prefix::parse("10.77.0.0/24");
    config.publicLimit = 0;
  }

  std::string profilePath() const { return dir.sub("server.json"); }
  std::string statePath() const { return dir.sub("issued-peers.json"); }

  Result<std::unique_ptr<PeerIssuer>> open(bool nativeV2 = false, IssuerOptions options = {}) {
    auto issuer = PeerIssuer::open(config, profilePath(), owners, access::Policy(), nativeV2,
                                   [this](const access::Policy& p) { installed.push_back(p); }, clock,
                                   std::move(options));
    if (issuer) {
      auto policy = (*issuer)->policyForStatic(access::Policy(), statics);
      EXPECT_TRUE(policy) << policy.error().text();
      if (policy) installed.push_back(*policy);
    }
    return issuer;
  }
  std::unique_ptr<PeerIssuer> mustOpen(bool nativeV2 = false, IssuerOptions options = {}) {
    auto issuer = open(nativeV2, std::move(options));
    EXPECT_TRUE(issuer) << issuer.error().text();
    return issuer ? std::move(*issuer) : nullptr;
  }

  // The peer ID the installed policy grants `token`, or "" for none.
  std::string grantOf(const std::string& token) const {
    if (installed.empty()) return "";
    const access::Grant* g = installed.back().find(access::tokenDigest(token));
    return g ? g->id : "";
  }
  Records onDisk() const {
    auto r = readIssuedRecords(statePath());
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : Records{};
  }
  FileID stateFile() const { return *fileID(statePath()); }

  TempDir dir;
  FakeClock clock;
  profile::IssuanceConfig config;
  OwnerTable owners;
  std::vector<profile::Peer> statics;
  std::vector<access::Policy> installed;
};

TEST_F(Issuer, FirstStartCreatesStateAndMarksLock) {
  auto issuer = mustOpen();
  ASSERT_TRUE(issuer);
  EXPECT_EQ(*readFile(statePath()), "{}\n");
  EXPECT_EQ(*readFile(dir.sub("issued-peers.lock")), "1");
  struct stat st {};
  ASSERT_EQ(::stat(dir.sub("issued-peers.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A second issuer on the same directory, while the first holds it.
  OwnerTable again;
  auto second = PeerIssuer::open(config, profilePath(), again, access::Policy(), false, [](const auto&) {}, clock);
  EXPECT_EQ(textOf(second), "issuer state already in use or lock unavailable");
  issuer->close();
  EXPECT_TRUE(issuer->closed());
  EXPECT_EQ(textOf(issuer->IssueUUID(uuid(1))), "invalid issuance request");
  EXPECT_EQ(textOf(issuer->RevokeIssued(std::string(64, 'a'))), "invalid issuance request");
  owners.clear();
  EXPECT_TRUE(open());
}

// After a start the state file must be there; without either file the
// issuer starts empty again.
TEST_F(Issuer, MissingStateAfterAStart) {
  mustOpen().reset();
  ASSERT_EQ(::unlink(statePath().c_str()), 0);
  owners.clear();
  EXPECT_EQ(textOf(open()), "issued peer state missing; restore backup");
  EXPECT_FALSE(std::filesystem::exists(statePath()));
  ASSERT_EQ(::unlink(dir.sub("issued-peers.lock").c_str()), 0);
  EXPECT_TRUE(open());
  EXPECT_EQ(onDisk(), Records{});
}

TEST_F(Issuer, OpenChecksStaticPeersAndQuota) {
  struct Case {
    const char* name;
    std::string subnet;
    OwnerTable owners;
    std::int64_t publicLimit;
    bool nativeV2;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain", "10.77.0.0/24", {{"alice", {ip("10.77.0.2")}}}, 0, false, ""},
      {"reserved identity", "10.77.0.0/24", {{"issued/10.77.0.9", {ip("10.77.0.9")}}}, 0, false,
       "static peer has reserved issuer identity"},
      {"/23 static ends in .255", "10.77.0.0/23", {{"alice", {ip("10.77.0.255")}}}, 0, false,
       "static peer overlaps a reserved address in the expanded issuance subnet"},
      {"/23 static ends in .1 of the upper half", "10.77.0.0/23", {{"alice", {ip("10.77.1.1")}}}, 0, false,
       "static peer overlaps a reserved address in the expanded issuance subnet"},
      {"/23 static outside the subnet", "10.77.0.0/23", {{"alice", {ip("10.78.0.1")}}}, 0, false, ""},
      {"/24 static on .255 is just not issuable", "10.77.0.0/24", {{"alice", {ip("10.77.0.255")}}}, 0, false, ""},
      {"v2 ignores static addresses", "10.77.0.0/23", {{"alice", {ip("10.77.0.255")}}}, 0, true, ""},
      {"negative quota", "10.77.0.0/24", {}, -1, false, "issuer quota must leave capacity for local issuance"},
      {"quota of the whole pool", "10.77.0.0/24", {}, 253, false,
       "issuer quota must leave capacity for local issuance"},
      {"quota one below the pool", "10.77.0.0/24", {}, 252, false, ""},
      {"static addresses shrink the pool", "10.77.0.0/24", {{"alice", {ip("10.77.0.2")}}}, 252, false,
       "issuer quota must leave capacity for local issuance"},
      {"v2 quota is not bound by the pool", "10.77.0.0/24", {}, 1000, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    profile::IssuanceConfig settings = config;
    settings.subnet = *Prefix::parse(c.subnet);
    settings.publicLimit = c.publicLimit;
    OwnerTable table = c.owners;
    auto issuer = PeerIssuer::open(settings, d.sub("server.json"), table, access::Policy(), c.nativeV2,
                                   [](const auto&) {}, clock);
    EXPECT_EQ(textOf(issuer), c.want);
    // Only a start that got past the checks touches the directory.
    EXPECT_EQ(std::filesystem::exists(d.sub("issued-peers.lock")), c.want.empty());
  }
}

TEST_F(Issuer, PoolAndOwnerSlots) {
  config.subnet = *Prefix::parse("10.77.0.0/23");
  owners["alice"] = {ip("10.77.0.2")};
  auto issuer = mustOpen();
  ASSERT_TRUE(issuer);
  // 10.77.0.2 .. 10.77.1.254, without .255 and .0/.1 of the upper half and
  // the static address.
  EXPECT_EQ(issuer->pool().size(), 509u - 3u - 1u);
  EXPECT_EQ(issuer->pool().front(), ip("10.77.0.3"));
  EXPECT_EQ(issuer->pool().back(), ip("10.77.1.254"));
  for (const IPAddr& a : issuer->pool()) {
    auto last = a.as4()[3];
    EXPECT_TRUE(last != 0 && last != 1 && last != 255) << a.toString();
    EXPECT_EQ(owners.at("issued/" + a.toString()), std::vector<IPAddr>{a});
  }
  EXPECT_EQ(owners.size(), 1 + issuer->pool().size());
  issuer.reset();

  // With the lower half taken, the next address is .2 of the upper half:
  // neither .255 nor .0 and .1 above it.
  Records taken;
  for (const IPAddr& a : issuablePool(*Prefix::parse("10.77.0.0/24"), {ip("10.77.0.2")})) {
    IssuedPeer r;
    r.address = a;
    r.token = uuid(a.as4()[3]);
    taken[issuanceID(kUUIDLabel, r.token)] = r;
  }
  ASSERT_TRUE(persistRecords(statePath(), taken).status);
  owners = {{"alice", {ip("10.77.0.2")}}};
  issuer = mustOpen();
  ASSERT_TRUE(issuer);
  auto next = issuer->IssueUUID(uuid(1000));
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(next->record.address, ip("10.77.1.2"));
  EXPECT_EQ(grantOf(uuid(1000)), "issued/10.77.1.2");

  // Native v2: no slots.
  TempDir d;
  OwnerTable table{{"alice", {ip("10.77.0.2")}}};
  auto v2 = PeerIssuer::open(config, d.sub("server.json"), table, access::Policy(), true, [](const auto&) {}, clock);
  ASSERT_TRUE(v2);
  EXPECT_EQ(table.size(), 1u);
}

TEST_F(Issuer, OpenChecksRecordsAgainstThePool) {
  const SystemTime now = clock.now();
  IssuedPeer inPool;
  inPool.address = ip("10.77.0.5");
  inPool.token = token43(1);
  IssuedPeer same = inPool;
  same.token = token43(2);
  IssuedPeer ended = same;
  ended.token.clear();
  ended.revoked = now - kAddressHold - 1s;
  IssuedPeer ending = ended;
  ending.revoked = now - kAddressHold + 1s;
  IssuedPeer outside = inPool;
  outside.address = ip("10.78.0.5");
  IssuedPeer onStatic = inPool;
  onStatic.address = ip("10.77.0.2");
  struct Case {
    const char* name;
    std::vector<IssuedPeer> records;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"one", {inPool}, ""},
      {"two on one address", {inPool, same}, "issued address collision"},
      {"one whose hold has passed", {inPool, ended}, ""},
      {"one still held", {inPool, ending}, "issued address collision"},
      {"outside the subnet", {outside}, "invalid issued peer record"},
      {"on a static address", {onStatic}, "invalid issued peer record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    Records records;
    unsigned n = 0;
    for (const IssuedPeer& r : c.records) records[issuanceID(kSubscriptionLabel, token43(40 + n++))] = r;
    ASSERT_TRUE(persistRecords(d.sub("issued-peers.json"), records).status);
    OwnerTable table{{"alice", {ip("10.77.0.2")}}};
    auto issuer = PeerIssuer::open(config, d.sub("server.json"), table, access::Policy(), false, [](const auto&) {},
                                   clock);
    EXPECT_EQ(textOf(issuer), c.want);
    // A refused start leaves the lock free and unmarked.
    if (!c.want.empty()) {
      EXPECT_EQ(*readFile(d.sub("issued-peers.lock")), "");
    }
  }
}

TEST_F(Issuer, RepeatedRequestsAreIdempotent) {
  config.publicLimit = 10;
  auto issuer = mustOpen();
  ASSERT_TRUE(issuer);
  const IPAddr source = ip("198.51.100.7");
  auto first = issuer->Issue(true, token43(1), source, std::nullopt);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->created);
  EXPECT_EQ(first->id, issuanceID(kInstallationLabel, token43(1)));
  EXPECT_NE(first->record.token, token43(1));  // the request token only names the request
  EXPECT_EQ(first->record.address, ip("10.77.0.2"));
  EXPECT_EQ(grantOf(first->record.token), "issued/10.77.0.2");
  const FileID written = stateFile();
  const std::size_t installs = installed.size();

  auto again = issuer->Issue(true, token43(1), source, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(again->record, first->record);
  EXPECT_EQ(stateFile(), written);  // no write
  EXPECT_EQ(installed.size(), installs);
  // The same token as a local request names another record.
  auto local = issuer->Issue(false, token43(1), IPAddr(), std::nullopt);
  ASSERT_TRUE(local);
  EXPECT_TRUE(local->created);
  EXPECT_NE(local->id, first->id);
  auto other = issuer->Issue(true, token43(2), source, std::nullopt);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->created);
  EXPECT_EQ(other->record.address, ip("10.77.0.4"));
  EXPECT_EQ(onDisk().size(), 3u);
  EXPECT_EQ(onDisk().at(first->id), first->record);
}

TEST_F(Issuer, RequestChecks) {
  config.publicLimit = 5;
  auto issuer = mustOpen();
  ASSERT_TRUE(issuer);
  const IPAddr source = ip("198.51.100.7");
  const SystemTime later = clock.now() + 1h;
  struct Case {
    const char* name;
    std::function<Status()> request;
    std::string want;
  };
  auto issue = [&](bool pub, std::string token, IPAddr from, std::optional<SystemTime> expiry) {
    return [&issuer, pub, token, from, expiry]() -> Status {
      auto r = issuer->Issue(pub, token, from, expiry);
      return r ? Status{} : fail(r.error());
    };
  };
  const std::vector<Case> cases = {
      {"UUID as request token", issue(false, uuid(1), IPAddr(), std::nullopt), "invalid issuance request"},
      {"short token", issue(false, "abc", IPAddr(), std::nullopt), "invalid issuance request"},
      {"public with expiry", issue(true, token43(1), source, later), "invalid issuance request"},
      {"public without source", issue(true, token43(1), IPAddr(), std::nullopt), "invalid issuance request"},
      {"expiry in the past", issue(false, token43(1), IPAddr(), clock.now() - 1s), "invalid issuance request"},
      {"expiry now", issue(false, token43(1), IPAddr(), clock.now()), "invalid issuance request"},
      {"43-character token as UUID", [&]() -> Status {
         auto r = issuer->IssueUUID(token43(1));
         return r ? Status{} : fail(r.error());
       },
       "invalid issuance request"},
      {"upper-case UUID", [&]() -> Status {
         std::string u = uuid(10);
         for (char& ch : u) ch = char(std::toupper(static_cast<unsigned char>(ch)));
         auto r = issuer->IssueUUID(u);
         return r ? Status{} : fail(r.error());
       },
       "invalid issuance request"},
      {"revoke an upper-case ID", [&] { return issuer->RevokeIssued(std::string(64, 'A')); }, "invalid issuance request"},
      {"revoke a short ID", [&] { return issuer->RevokeIssued(std::string(63, 'a')); }, "invalid issuance request"},
      {"revoke without record", [&] { return issuer->RevokeIssued(std::string(64, 'a')); }, "issuance record missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(textOf(c.request()), c.want);
  }
  EXPECT_EQ(onDisk(), Records{});

  config.publicLimit = 0;
  TempDir d;
  OwnerTable table;
  auto closedPublic = PeerIssuer::open(config, d.sub("server.json"), table, access::Policy(), false,
                                       [](const auto&) {}, clock);
  ASSERT_TRUE(closedPublic);
  EXPECT_EQ(textOf((*closedPublic)->Issue(true, token43(1), source, std::nullopt)), "invalid issuance request");
}

TEST_F(Issuer, ExpiryConflictsAndRetirement) {
  auto issuer = mustOpen();
  ASSERT_TRUE(issuer);
  const SystemTime expiry = clock.now() + 1h;
  auto first = issuer->Issue(false, token43(1), IPAddr(), expiry);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->record.expires, expiry);
  const access::Grant* g = installed.back().find(access::tokenDigest(first->record.token));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->expires, expiry);

  EXPECT_TRUE(issuer->Issue(false, token43(1), IPAddr(), expiry));
  EXPECT_EQ(textOf(issuer->Issue(false, token43(1), IPAddr(), expiry + 1s)),
            "issuance parameters or credential conflict");
  EXPECT_EQ(textOf(issuer->Issue(false, token43(1), IPAddr(), std::nullopt)),
            "issuance parameters or credential conflict");

  clock.advance(1h);
  EXPECT_EQ(textOf(issuer->Issue(false, token43(1), IPAddr(), expiry)), "previously issued credential retired");
  // The next creation retires it on disk: no token, ended at its expiry.
  auto next = issuer->Issue(false, token43(2), IPAddr(), std::nullopt);
  ASSERT_TRUE(next);
  const IssuedPeer retired = onDisk().at(first->id);
  EXPECT_TRUE(retired.token.empty());
  EXPECT_EQ(retired.revoked, expiry);
  EXPECT_EQ(retired.expires, expiry);
  EXPECT_EQ(textOf(issuer->Issue(false, token43(1), IPAddr(), expiry)), "previously issued credential retired");
  EXPECT_EQ(grantOf(first->record.token), "");
  const std::string text = *readFile(statePath());
  EXPECT_EQ(text.find(first->record.token), std::string::npos);
}

TEST_F(Issuer, Revocation) {
  auto issuer = mustOpen();
  ASSERT_TRUE(issuer);
  auto issued = issuer->IssueUUID(uuid(1));
  ASSERT_TRUE(issued);
  EXPECT_EQ(issued->id, issuanceID(kUUIDLabel, uuid(1)));
  EXPECT_EQ(issued->record.token, uuid(1));
  EXPECT_TRUE(issued->tokenSupplied);
  EXPECT_EQ(grantOf(uuid(1)), "issued/10.77.0.2");

  clock.advance(3s);
  ASSERT_TRUE(issuer->RevokeIssued(issued->id));
  EXPECT_EQ(grantOf(uuid(1)), "");
  const IssuedPeer revoked = onDisk().at(issued->id);
  EXPECT_TRUE(revoked.token.empty());
  EXPECT_EQ(revoked.revoked, clock.now());
  const std::string text = *readFile(statePath());
  EXPECT_NE(text.find("\"revoked_at\":"), std::string::npos);
  EXPECT_EQ(text.find("\"token\""), std::string::npos);

  const FileID written = stateFile();
  EXPECT_TRUE(issuer->RevokeIssued(issued->id));
  EXPECT_EQ(stateFile(), written);
  EXPECT_EQ(textOf(issuer->IssueUUID(uuid(1))), "previously issued credential retired");
}

TEST_F(Issuer, LegacyAddressesWaitFiveMinutes) {
  auto issuer = mustOpen();
  ASSERT_TRUE(issuer);
  auto a = issuer->IssueUUID(uuid(1));
  ASSERT_TRUE(a);
  ASSERT_EQ(a->record.address, ip("10.77.0.2"));
  ASSERT_TRUE(issuer->RevokeIssued(a->id));
  auto b = issuer->IssueUUID(uuid(2));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->record.address, ip("10.77.0.3"));
  clock.advance(kAddressHold - 1s);
  auto c = issuer->IssueUUID(uuid(3));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->record.address, ip("10.77.0.4"));
  clock.advance(1s);
  auto d = issuer->IssueUUID(uuid(4));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->record.address, ip("10.77.0.2"));
  EXPECT_EQ(grantOf(uuid(4)), "issued/10.77.0.2");

  // An expired record holds its address the same way, from its expiry.
  auto e = issuer->Issue(false, token43(1), IPAddr(), clock.now() + 10s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->record.address, ip("10.77.0.5"));
  clock.advance(10s + kAddressHold - 1s);
  EXPECT_EQ(issuer->IssueUUID(uuid(5))->record.address, ip("10.77.0.6"));
  clock.advance(1s);
  EXPECT_EQ(issuer->IssueUUID(uuid(6))->record.address, ip("10.77.0.5"));
}

TEST_F(Issuer, PublicQuotaAndSourceWindows) {
  config.publicLimit = 2;
  auto issuer = mustOpen();
  ASSERT_TRUE(issuer);
  EXPECT_EQ(issuer->pool().size(), 253u);
  ASSERT_TRUE(issuer->Issue(true, token43(1), ip("198.51.100.1"), std::nullopt));
  ASSERT_TRUE(issuer->Issue(true, token43(2), ip("198.51.100.2"), std::nullopt));
  EXPECT_EQ(textOf(issuer->Issue(true, token43(3), ip("198.51.100.3"), std::nullopt)), "public issuance quota reached");
  // Local issuance is not bound by the public quota, and a revoked public
  // credential gives its place back.
  EXPECT_TRUE(issuer->Issue(false, token43(3), IPAddr(), std::nullopt));
  ASSERT_TRUE(issuer->RevokeIssued(issuanceID(kInstallationLabel, token43(1))));
  EXPECT_TRUE(issuer->Issue(true, token43(3), ip("198.51.100.3"), std::nullopt));
}

TEST_F(Issuer, SixPerSourceAndHour) {
  config.publicLimit = 100;
  auto issuer = mustOpen();
  ASSERT_TRUE(issuer);
  unsigned next = 0;
  auto enroll = [&](const char* from) { return textOf(issuer->Issue(true, token43(next++), ip(from), std::nullopt)); };
  for (int i = 0; i < 6; ++i) ASSERT_EQ(enroll("198.51.100.7"), "") << i;
  EXPECT_EQ(enroll("198.51.100.7"), "public issuance quota reached");
  // The same address written in IPv6 form shares the window.
  EXPECT_EQ(enroll("::ffff:198.51.100.7"), "public issuance quota reached");
  EXPECT_EQ(enroll("198.51.100.8"), "");
  // One /64 is one source.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(enroll("2001:db8:1:2::1"), "");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(enroll("2001:db8:1:2:ffff::9"), "");
  EXPECT_EQ(enroll("2001:db8:1:2::abcd"), "public issuance quota reached");
  EXPECT_EQ(enroll("2001:db8:1:3::1"), "");
  // A refused request does not count; a repeated one does not either.
  EXPECT_EQ(textOf(issuer->Issue(true, token43(0), ip("198.51.100.7"), std::nullopt)), "");

  // The window is an hour from the source's first enrollment.
  clock.advance(kRateWindow - 1s);
  EXPECT_EQ(enroll("198.51.100.7"), "public issuance quota reached");
  clock.advance(1s);
  EXPECT_EQ(enroll("198.51.100.7"), "");
}

TEST_F(Issuer, RateWindowsAreBounded) {
  RateWindows w;
  const SystemTime now = clock.now();
  for (std::uint32_t i = 0; i < kMaxRateWindows; ++i) {
    IPAddr key = RateWindows::key(IPAddr::v4(0xc6336400u + i));
    ASSERT_TRUE(w.check(key, now));
    w.count(key, now);
  }
  EXPECT_EQ(w.size(), kMaxRateWindows);
  EXPECT_EQ(textOf(w.check(RateWindows::key(ip("203.0.113.1")), now)), "public issuance quota reached");
  EXPECT_TRUE(w.check(RateWindows::key(IPAddr::v4(0xc6336400u)), now));
  EXPECT_TRUE(w.check(RateWindows::key(ip("203.0.113.1")), now + kRateWindow));
  EXPECT_EQ(w.size(), 0u);
}

TEST_F(Issuer, PublicKeepsOneAddressForLocalIssuance) {
  config.publicLimit = 252;
  // 251 of the 253 addresses taken.
  Records taken;
  for (unsigned last = 2; last < 253; ++last) {
    IssuedPeer r;
    r.address = IPAddr::v4(10, 77, 0, std::uint8_t(last));
    r.token = uuid(last);
    taken[issuanceID(kUUIDLabel, r.token)] = r;
  }
  ASSERT_TRUE(persistRecords(statePath(), taken).status);
  auto issuer = mustOpen();
  ASSERT_TRUE(issuer);
  // Two addresses are free: one may go to the public, the last never.
  ASSERT_TRUE(issuer->Issue(true, token43(1), ip("198.51.100.1"), std::nullopt));
  EXPECT_EQ(textOf(issuer->Issue(true, token43(2), ip("198.51.100.2"), std::nullopt)),
            "public issuance quota reached");
  auto last = issuer->IssueUUID(uuid(999));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->record.address, ip("10.77.0.254"));
  EXPECT_EQ(textOf(issuer->IssueUUID(uuid(1000))), "issuance capacity exhausted");
}

TEST_F(Issuer, KindsByModeAndSubscriptionPort) {
  {
    // Legacy without a subscription port: a UUID credential is a fixed one.
    auto issuer = mustOpen();
    auto u = issuer->IssueUUID(uuid(1));
    ASSERT_TRUE(u);
    EXPECT_EQ(u->record.kind, Kind::fixedAddress);
    EXPECT_EQ(u->record.address, ip("10.77.0.2"));
  }
  {
    TempDir d;
    profile::IssuanceConfig settings = config;
    settings.subscriptionV2Port = 8444;
    OwnerTable table;
    std::vector<access::Policy> got;
    auto issuer = PeerIssuer::open(settings, d.sub("server.json"), table, access::Policy(), false,
                                   [&](const access::Policy& p) { got.push_back(p); }, clock);
    ASSERT_TRUE(issuer);
    auto u = (*issuer)->IssueUUID(uuid(1));
    ASSERT_TRUE(u);
    EXPECT_EQ(u->record.kind, Kind::v2UUID);
    EXPECT_FALSE(u->record.address.valid());
    // Served by the mirroring v2 exit, not by this legacy one.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().find(access::tokenDigest(uuid(1))), nullptr);
    auto repeat = (*issuer)->IssueUUID(uuid(1));
    ASSERT_TRUE(repeat);
    EXPECT_FALSE(repeat->created);
    auto local = (*issuer)->Issue(false, token43(1), IPAddr(), std::nullopt);
    ASSERT_TRUE(local);
    EXPECT_EQ(local->record.kind, Kind::fixedAddress);
  }
  {
    TempDir d;
    OwnerTable table;
    std::vector<access::Policy> got;
    auto issuer = PeerIssuer::open(config, d.sub("server.json"), table, access::Policy(), true,
                                   [&](const access::Policy& p) { got.push_back(p); }, clock);
    ASSERT_TRUE(issuer);
    auto u = (*issuer)->IssueUUID(uuid(1));
    ASSERT_TRUE(u);
    EXPECT_EQ(u->record.kind, Kind::v2UUID);
    auto op = (*issuer)->Issue(false, token43(1), IPAddr(), std::nullopt);
    ASSERT_TRUE(op);
    EXPECT_EQ(op->record.kind, Kind::v2Operation);
    const access::Grant* g = got.back().find(access::tokenDigest(op->record.token));
    ASSERT_TRUE(g);
    EXPECT_EQ(g->id, "issued/" + op->id);
    ASSERT_TRUE(got.back().find(access::tokenDigest(uuid(1))));
  }
}

TEST_F(Issuer, LegacyIssuerRefusesAV2RecordOfAnotherPort) {
  // A v2 subscription record written while a subscription port was set is
  // not served again once the legacy issuer runs without one.
  Records records;
  IssuedPeer sub;
  sub.kind = Kind::v2UUID;
  sub.token = uuid(1);
  records[issuanceID(kUUIDLabel, uuid(1))] = sub;
  ASSERT_TRUE(persistRecords(statePath(), records).status);
  auto issuer = mustOpen();
  ASSERT_TRUE(issuer);
  EXPECT_EQ(textOf(issuer->IssueUUID(uuid(1))), "issuance parameters or credential conflict");
}

TEST_F(Issuer, StaticUUIDTokensAreReserved) {
  profile::Peer alice;
  alice.id = "alice";
  alice.token = uuid(1);
  alice.tokens = {{uuid(2), std::nullopt}};
  statics = {alice};
  auto issuer = mustOpen();
  ASSERT_TRUE(issuer);
  EXPECT_EQ(textOf(issuer->IssueUUID(uuid(1))), "issuance parameters or credential conflict");
  EXPECT_EQ(textOf(issuer->IssueUUID(uuid(2))), "issuance parameters or credential conflict");
  ASSERT_TRUE(issuer->IssueUUID(uuid(3)));
  // A static peer that takes an issued UUID later is refused.
  profile::Peer bob;
  bob.id = "bob";
  bob.token = uuid(3);
  std::vector<profile::Peer> peers{alice, bob};
  EXPECT_EQ(textOf(issuer->policyForStatic(access::Policy(), peers)), "issuance parameters or credential conflict");
  EXPECT_EQ(textOf(staticUUIDReservations(peers, issuer->records())), "issuance parameters or credential conflict");
  // So is a static 43-character token equal to an issued one.
  auto issued = issuer->Issue(false, token43(1), IPAddr(), std::nullopt);
  ASSERT_TRUE(issued);
  bob.token = issued->record.token;
  peers = {alice, bob};
  auto stat = access::Policy().WithCredentials(std::vector<access::Credential>{{"bob", bob.token, std::nullopt}});
  ASSERT_TRUE(stat);
  EXPECT_EQ(textOf(issuer->policyForStatic(*stat, peers)), "duplicate peer token");
}

TEST_F(Issuer, PendingStateIsAdoptedBeforeTheNextChange) {
  int failures = 0;
  const Error injected = Error::make("directory flush failed");
  IssuerOptions options;
  options.persistFault = [&](PersistStep step) -> Status {
    if (step == PersistStep::afterRename && failures > 0) {
      --failures;
      return fail(injected);
    }
    return {};
  };
  auto issuer = mustOpen(false, options);
  ASSERT_TRUE(issuer);
  auto first = issuer->IssueUUID(uuid(1));
  ASSERT_TRUE(first);

  // The rename took place, the directory flush did not: the caller hears of
  // it, the running policy stays, the state waits as pending.
  failures = 1;
  const std::size_t installs = installed.size();
  auto second = issuer->IssueUUID(uuid(2));
  ASSERT_FALSE(second);
  EXPECT_TRUE(is(second.error(), injected));
  EXPECT_TRUE(issuer->hasPending());
  EXPECT_EQ(installed.size(), installs);
  EXPECT_EQ(grantOf(uuid(2)), "");
  EXPECT_FALSE(issuer->records().contains(issuanceID(kUUIDLabel, uuid(2))));
  EXPECT_TRUE(onDisk().contains(issuanceID(kUUIDLabel, uuid(2))));

  // While the flush keeps failing, nothing is written over it.
  failures = 1;
  EXPECT_TRUE(is(issuer->RevokeIssued(first->id).error(), injected));
  EXPECT_TRUE(issuer->hasPending());
  EXPECT_FALSE(onDisk().at(first->id).revoked);

  // The next change adopts it first, then builds on it.
  ASSERT_TRUE(issuer->RevokeIssued(first->id));
  EXPECT_FALSE(issuer->hasPending());
  EXPECT_EQ(grantOf(uuid(2)), "issued/10.77.0.3");
  EXPECT_EQ(grantOf(uuid(1)), "");
  auto repeated = issuer->IssueUUID(uuid(2));
  ASSERT_TRUE(repeated);
  EXPECT_FALSE(repeated->created);
  EXPECT_EQ(onDisk(), issuer->records());

  // syncPending alone does the same.
  failures = 1;
  ASSERT_FALSE(issuer->IssueUUID(uuid(3)));
  ASSERT_TRUE(issuer->syncPending());
  EXPECT_EQ(grantOf(uuid(3)), "issued/10.77.0.4");
}

TEST_F(Issuer, FailedWriteChangesNothing) {
  const Error injected = Error::make("disk full");
  bool failing = false;
  IssuerOptions options;
  options.persistFault = [&](PersistStep step) -> Status {
    if (failing && step == PersistStep::beforeRename) return fail(injected);
    return {};
  };
  config.publicLimit = 5;
  auto issuer = mustOpen(false, options);
  ASSERT_TRUE(issuer);
  const std::string before = *readFile(statePath());
  failing = true;
  auto r = issuer->Issue(true, token43(1), ip("198.51.100.1"), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), injected));
  EXPECT_FALSE(issuer->hasPending());
  EXPECT_TRUE(issuer->records().empty());
  EXPECT_EQ(*readFile(statePath()), before);
  EXPECT_EQ(issuer->rateWindows(), 0u);
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".issued-peers-")) << e.path();
  }
  failing = false;
  EXPECT_TRUE(issuer->Issue(true, token43(1), ip("198.51.100.1"), std::nullopt));
}

TEST_F(Issuer, StaleTemporariesAreRemovedAtOpen) {
  ASSERT_TRUE(writeNewFile(dir.sub(".issued-peers-0123456789abcdef"), "{\"torn", 0600));
  ASSERT_TRUE(writeNewFile(dir.sub(".issued-peersX"), "kept", 0600));
  auto issuer = mustOpen();
  ASSERT_TRUE(issuer);
  EXPECT_FALSE(std::filesystem::exists(dir.sub(".issued-peers-0123456789abcdef")));
  EXPECT_TRUE(std::filesystem::exists(dir.sub(".issued-peersX")));
}

}  // namespace
}  // namespace marlevo::issuance::testing
