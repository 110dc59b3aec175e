#include "config/live.hpp"

#include <functional>

#include <boost/asio/io_context.hpp>

#include "material_fixture.hpp"
#include "tls/crypto.hpp"
#include "carrier/admission.hpp"

namespace marlevo::config::testing {
namespace {

using Change = std::function<void(profile::Server&)>;

class Live : public ::testing::Test {
 protected:
  void SetUp() override {
    writePair(dir, "server", generated("exit.example"));
    writePair(dir, "public", generated("public.example"));
  }
  void TearDown() override {
    for (auto& a : held) a.release();
    pump();
  }

  std::string path() const { return dir.sub("server.json"); }
  void write(const profile::Server& s) { writePrivate(path(), profile::writeProfile(s)); }

  std::shared_ptr<LiveServer> start(const profile::Server& s) {
    write(s);
    auto live = NewLiveServer(s, path(), io.get_executor(), clock);
    EXPECT_TRUE(live) << live.error().text();
    return live ? *live : nullptr;
  }
  Status reload(LiveServer& live, const profile::Server& s) {
    write(s);
    return live.Reload(path());
  }

  Result<carrier::Admission> admit(LiveServer& live, const std::string& token) {
    std::vector<std::string> h{"Bearer " + token};
    auto a = live.Access()->Admit(Context::background(), h);
    if (a) held.push_back(*a);
    return a;
  }
  void pump() {
    io.restart();
    io.poll();
  }
  void advance(Clock::Duration d) {
    pump();
    clock.advance(d);
    pump();
  }

  TempDir dir;
  // The clock outlives the loop, the loop outlives the live states.
  FakeClock clock{std::chrono::system_clock::now()};
  asio::io_context io;
  std::vector<carrier::Admission> held;
};

std::string textOf(const Status& s) { return s ? "" : s.error().text(); }
template <class T>
std::string textOf(const Result<T>& r) {
  return r ? "" : r.error().text();
}

TEST_F(Live, SnapshotChecks) {
  const SystemTime zero{};
  struct Case {
    const char* name;
    Change change;
    std::string want;  // empty: builds
  };
  const std::vector<Case> cases = {
      {"session limit without pool", [](auto& s) { s.maxSessionsPerKey = profile::KeySessionLimit{2}; },
       "max_sessions_per_key requires a v2 lease_pool"},
      {"credential source beside own peers", [](auto& s) { s.credentialSource = "/etc/marlevo/issuer.json"; },
       "credential source requires an absolute issuer profile path and a lease pool without a local issuer or peers"},
      {"empty interface", [](auto& s) { s.device.interface = ""; },
       "interface must be 1..15 bytes and mtu must be 1280..65535"},
      {"16-byte interface", [](auto& s) { s.device.interface = "abcdefghijklmnop"; },
       "interface must be 1..15 bytes and mtu must be 1280..65535"},
      {"mtu 1279", [](auto& s) { s.device.mtu = 1279; }, "interface must be 1..15 bytes and mtu must be 1280..65535"},
      {"negative connections", [](auto& s) { s.maxConnections = -1; }, "max_connections must be nonnegative"},
      {"no listen", [](auto& s) { s.listen = ""; }, "listen, certificate, key and peers array required"},
      {"no cert_file", [](auto& s) { s.certFile = ""; }, "listen, certificate, key and peers array required"},
      {"no key_file", [](auto& s) { s.keyFile = ""; }, "listen, certificate, key and peers array required"},
      {"no peers array", [](auto& s) { s.peersAbsent = true; }, "listen, certificate, key and peers array required"},
      {"empty peers array", [](auto& s) { s.peers.clear(); }, ""},
      {"empty peer ID", [](auto& s) { s.peers[0].id = ""; }, "peer needs a unique ID and assigned addresses"},
      {"repeated peer ID", [](auto& s) { s.peers.push_back(peer("alice", uuid(2), {"10.77.0.3"})); },
       "peer needs a unique ID and assigned addresses"},
      {"static peer without addresses", [](auto& s) { s.peers[0].addresses.clear(); },
       "peer needs a unique ID and assigned addresses"},
      {"leased peer without addresses",
       [](auto& s) {
         s.leasePool = *Prefix::parse("10.88.0.0/24");
         s.peers[0].addresses.clear();
       },
       ""},
      {"zero peer expiry", [zero](auto& s) { s.peers[0].expiresAt = zero; }, "invalid peer expiry"},
      {"address twice",
       [](auto& s) {
         s.peers[0].addresses = {ip("10.77.0.5")};
         s.peers.push_back(peer("bob", uuid(2), {"10.77.0.5"}));
       },
       "invalid or duplicate assigned tunnel address"},
      {"link-local address", [](auto& s) { s.peers[0].addresses = {ip("fe80::1")}; },
       "invalid or duplicate assigned tunnel address"},
      {"multicast address", [](auto& s) { s.peers[0].addresses = {ip("224.0.0.1")}; },
       "invalid or duplicate assigned tunnel address"},
      {"loopback address", [](auto& s) { s.peers[0].addresses = {ip("127.0.0.2")}; },
       "invalid or duplicate assigned tunnel address"},
      {"IPv4 in IPv6 form", [](auto& s) { s.peers[0].addresses = {ip("::ffff:10.77.0.9")}; },
       "invalid or duplicate assigned tunnel address"},
      {"zoned address", [](auto& s) { s.peers[0].addresses = {ip("fd00::1%eth0")}; },
       "invalid or duplicate assigned tunnel address"},
      {"IPv6 unique local", [](auto& s) { s.peers[0].addresses = {ip("fd00::1"), ip("10.77.0.2")}; }, ""},
      {"enabled peer without token", [](auto& s) { s.peers[0].token = ""; }, "enabled peer needs at least one token"},
      {"disabled peer without token",
       [](auto& s) {
         s.peers[0].token = "";
         s.peers[0].disabled = true;
       },
       ""},
      {"zero token expiry", [zero](auto& s) { s.peers[0].tokens = {{uuid(3), zero}}; }, "invalid token expiry"},
      {"malformed token", [](auto& s) { s.peers[0].token = "not-a-token"; }, "invalid peer ID or token"},
      {"token of two peers", [](auto& s) { s.peers.push_back(peer("bob", uuid(1), {"10.77.0.3"})); },
       "duplicate peer token"},
      {"missing certificate", [this](auto& s) { s.certFile = dir.sub("gone.pem"); },
       "open " + dir.sub("gone.pem") + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    profile::Server s = baseServer();
    c.change(s);
    auto snap = serverPolicy(s, path(), clock);
    EXPECT_EQ(textOf(snap), c.want);
  }

  // TLS failures keep their text and gain the category.
  profile::Server s = baseServer();
  s.keyFile = "public-key.pem";
  auto snap = serverPolicy(s, path(), clock);
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().text(), "private key does not match certificate");
  EXPECT_TRUE(is(snap.error(), profile::errs::invalidTLSMaterial()));
}

TEST_F(Live, SnapshotContents) {
  const SystemTime peerEnd = clock.now() + 48h, tokenEnd = clock.now() + 24h, late = clock.now() + 72h;
  const profile::ECHKey current = echKey("public.example"), previous = echKey("public.example");
  profile::Server s = baseServer();
  s.ech = echOf(current, {{previous.config, previous.privateKey, late}});
  s.peers[0].addresses = {ip("10.77.0.9"), ip("10.77.0.2"), ip("fd00::1")};
  s.peers[0].expiresAt = peerEnd;
  s.peers[0].tokens = {{uuid(2), tokenEnd}, {uuid(3), late}, {uuid(4), std::nullopt}};
  profile::Peer off = peer("carol", uuid(9), {"10.77.0.20"});
  off.disabled = true;
  s.peers.push_back(off);

  auto snap = serverPolicy(s, path(), clock);
  ASSERT_TRUE(snap) << snap.error().text();
  EXPECT_EQ(snap->addresses.at("alice"), (std::vector<IPAddr>{ip("10.77.0.2"), ip("10.77.0.9"), ip("fd00::1")}));
  EXPECT_EQ(snap->addresses.at("carol"), std::vector<IPAddr>{ip("10.77.0.20")});
  EXPECT_EQ(snap->access.size(), 4u);
  EXPECT_EQ(snap->access.find(access::tokenDigest(uuid(9))), nullptr);

  // Every token is bounded by its peer; ECH keys by their retirement.
  const Deadlines want = {
      {access::tokenDigest(uuid(1)), peerEnd},         {access::tokenDigest(uuid(2)), tokenEnd},
      {access::tokenDigest(uuid(3)), peerEnd},         {access::tokenDigest(uuid(4)), peerEnd},
      {tls::sha256(current.config), std::nullopt},     {tls::sha256(previous.config), late},
  };
  EXPECT_EQ(snap->deadlines, want);
}

TEST(EarlierExpiry, EarlierOrThePresentOne) {
  const SystemTime a = SystemTime(std::chrono::seconds(1000)), b = SystemTime(std::chrono::seconds(2000));
  EXPECT_EQ(earlierExpiry(a, b), a);
  EXPECT_EQ(earlierExpiry(b, a), a);
  EXPECT_EQ(earlierExpiry(std::nullopt, b), b);
  EXPECT_EQ(earlierExpiry(a, std::nullopt), a);
  EXPECT_EQ(earlierExpiry(std::nullopt, std::nullopt), std::nullopt);
}

TEST(CoversNames, DNSNamesIPsAndWildcards) {
  struct Case {
    const char* name;
    CertShape old, replacement;
    bool covered;
  };
  const std::vector<Case> cases = {
      {"same names", {.dns = {"exit.example"}, .ips = {"192.0.2.10"}}, {.dns = {"exit.example"}, .ips = {"192.0.2.10"}},
       true},
      {"more names", {.dns = {"exit.example"}}, {.dns = {"exit.example", "alt.example"}}, true},
      {"case differs", {.dns = {"exit.example"}}, {.dns = {"EXIT.example"}}, true},
      {"drops a DNS name", {.dns = {"exit.example", "alt.example"}}, {.dns = {"exit.example"}}, false},
      {"drops the IP", {.dns = {"exit.example"}, .ips = {"192.0.2.10"}}, {.dns = {"exit.example"}}, false},
      {"IP moved to a DNS name", {.ips = {"192.0.2.10"}}, {.dns = {"192.0.2.10"}}, false},
      {"other IP", {.ips = {"2001:db8::1"}}, {.ips = {"2001:db8::2"}}, false},
      {"same IPv6", {.ips = {"2001:db8::1"}}, {.ips = {"2001:db8::1"}}, true},
      {"wildcard covers a name", {.dns = {"a.exit.example"}}, {.dns = {"*.exit.example"}}, true},
      {"wildcard is one label", {.dns = {"a.b.exit.example"}}, {.dns = {"*.exit.example"}}, false},
      {"wildcard is not the parent", {.dns = {"exit.example"}}, {.dns = {"*.exit.example"}}, false},
      {"wildcard kept", {.dns = {"*.exit.example"}}, {.dns = {"*.exit.example", "x.exit.example"}}, true},
      {"wildcard narrowed", {.dns = {"*.exit.example"}}, {.dns = {"a.exit.example"}}, false},
      {"common name never counts", {.dns = {"exit.example"}}, {.commonName = "exit.example"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(coversNames(shapedCert(c.old).leaf(), shapedCert(c.replacement).leaf()), c.covered);
  }
}

TEST_F(Live, StartRules) {
  {
    // A disabled peer alone keeps its addresses reserved and starts.
    profile::Server s = baseServer();
    s.peers[0].disabled = true;
    s.peers[0].token = "";
    auto live = start(s);
    ASSERT_TRUE(live);
    EXPECT_EQ(live->owners().at("alice"), std::vector<IPAddr>{ip("10.77.0.2")});
    EXPECT_EQ(live->Access()->TLSConfig()->certificates().size(), 1u);
    EXPECT_FALSE(live->ECH());
    EXPECT_FALSE(live->Access()->Dynamic());
  }
  profile::IssuanceConfig issuance;
  issuance.subnet = *Prefix::parse("10.99.0.0/24");
  issuance.origin = "https://exit.example:8443";
  issuance.dialAddress = *AddrPort::parse("192.0.2.10:8443");
  issuance.socket = "/run/marlevo/issuer.sock";
  issuance.publicLimit = 128;
  struct Case {
    const char* name;
    Change change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no peers", [](auto& s) { s.peers.clear(); }, "provide at least one peer at startup (disabled is allowed)"},
      {"issuance at the connection limit", [&](auto& s) { s.issuance = issuance; },
       "public issuer quota must be below the connection limit"},
      {"issuance below the limit",
       [&](auto& s) {
         s.issuance = issuance;
         s.issuance->publicLimit = 16;
       },
       ""},
      {"issuance without peers",
       [&](auto& s) {
         s.peers.clear();
         s.issuance = issuance;
         s.issuance->publicLimit = 16;
       },
       ""},
      {"issuance settings are checked",
       [&](auto& s) {
         s.issuance = issuance;
         s.issuance->publicLimit = 16;
         s.issuance->origin = "http://exit.example";
       },
       "issuer needs an HTTPS origin"},
      {"static peer of issued identity",
       [&](auto& s) {
         s.issuance = issuance;
         s.issuance->publicLimit = 0;
         s.peers[0].id = "issued/10.99.0.2";
       },
       "static peer has reserved issuer identity"},
      {"bad lease pool", [](auto& s) { s.leasePool = *Prefix::parse("10.88.0.0/31"); },
       "lease_pool must be an aligned private IPv4 subnet between /16 and /30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    profile::Server s = baseServer();
    c.change(s);
    write(s);
    auto live = NewLiveServer(s, path(), io.get_executor(), clock);
    EXPECT_EQ(textOf(live), c.want);
  }
}

TEST_F(Live, LeasePoolDefaultsToThreeSessionsPerKey) {
  profile::Server s = baseServer();
  s.leasePool = *Prefix::parse("10.88.0.0/24");
  auto live = start(s);
  ASSERT_TRUE(live);
  EXPECT_TRUE(live->Access()->Dynamic());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(admit(*live, uuid(1))) << i;
  auto fourth = admit(*live, uuid(1));
  ASSERT_FALSE(fourth);
  EXPECT_TRUE(is(fourth.error(), carrier::errs::keySessionLimit()));
}

TEST_F(Live, ReloadRestartOnlySettings) {
  profile::Server base = baseServer();
  base.leasePool = *Prefix::parse("10.88.0.0/24");
  writePair(dir, "rotated", generated("exit.example"));
  // `restart`: the keys the refusal names; empty: the reload is taken.
  struct Case {
    const char* name;
    Change change;
    std::string restart;
  };
  const std::vector<Case> cases = {
      {"nothing", [](auto&) {}, ""},
      {"explicit default session limit", [](auto& s) { s.maxSessionsPerKey = profile::KeySessionLimit{3}; }, ""},
      {"rotated certificate files",
       [](auto& s) {
         s.certFile = "rotated.pem";
         s.keyFile = "rotated-key.pem";
       },
       ""},
      {"new peer", [](auto& s) { s.peers.push_back(peer("bob", uuid(2))); }, ""},
      {"session limit 2", [](auto& s) { s.maxSessionsPerKey = profile::KeySessionLimit{2}; }, "max_sessions_per_key"},
      {"interface", [](auto& s) { s.device.interface = "mlv1"; }, "interface"},
      {"mtu", [](auto& s) { s.device.mtu = 1500; }, "mtu"},
      {"listen", [](auto& s) { s.listen = "127.0.0.1:9443"; }, "listen"},
      {"enable_h3", [](auto& s) { s.enableH3 = true; }, "enable_h3"},
      {"max_connections", [](auto& s) { s.maxConnections = 64; }, "max_connections"},
      {"home_file", [](auto& s) { s.homeFile = "index.html"; }, "home_file"},
      {"lease_pool", [](auto& s) { s.leasePool = *Prefix::parse("10.89.0.0/24"); }, "lease_pool"},
      {"no lease_pool", [](auto& s) { s.leasePool.reset(); }, "lease_pool, max_sessions_per_key"},
      {"credential_source", [](auto& s) { s.credentialSource = "/etc/marlevo/issuer.json"; }, "credential_source"},
      {"issuance",
       [](auto& s) {
         s.issuance = profile::IssuanceConfig{};
         s.issuance->subnet = *Prefix::parse("10.99.0.0/24");
       },
       "issuance"},
      {"adds ech", [](auto& s) { s.ech = echOf(echKey("public.example")); }, "ech"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto live = start(base);
    ASSERT_TRUE(live);
    const ServerTLS before = live->Access()->TLSConfig();
    profile::Server s = base;
    c.change(s);
    Status r = reload(*live, s);
    if (c.restart.empty()) {
      EXPECT_TRUE(r) << textOf(r);
      EXPECT_NE(live->Access()->TLSConfig(), before);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "changing listener, device, public site or transport policy requires restart: " + c.restart);
    EXPECT_TRUE(is(r.error(), profile::errs::requiresRestart()));
    EXPECT_EQ(live->Access()->TLSConfig(), before);
  }

  // Removing the whole ech block is refused just the same.
  profile::Server withECH = base;
  withECH.ech = echOf(echKey("public.example"));
  auto live = start(withECH);
  ASSERT_TRUE(live);
  EXPECT_TRUE(live->ECH());
  EXPECT_EQ(textOf(reload(*live, base)),
            "changing listener, device, public site or transport policy requires restart: ech");
  // A file without the peers array is refused, not read as "no peers".
  auto noPeers = profile::encode(withECH);
  noPeers.as_object().erase("peers");
  writePrivate(path(), json::writeIndented(noPeers));
  EXPECT_EQ(textOf(live->Reload(path())), "listen, certificate, key and peers array required");
  noPeers.as_object()["peers"] = nullptr;
  writePrivate(path(), json::writeIndented(noPeers));
  EXPECT_EQ(textOf(live->Reload(path())), "listen, certificate, key and peers array required");
  // A profile that fails to read changes nothing either.
  writePrivate(path(), "{\"comment\": 1}");
  ::chmod(path().c_str(), 0640);
  EXPECT_EQ(textOf(live->Reload(path())), "config must be a regular private file (chmod 600)");
}

TEST_F(Live, ReloadKeepsStaticAddresses) {
  profile::Server base = baseServer();
  base.peers[0].addresses = {ip("10.77.0.3"), ip("10.77.0.2")};
  profile::Peer off = peer("carol", "", {"10.77.0.20"});
  off.disabled = true;
  base.peers.push_back(off);
  struct Case {
    const char* name;
    Change change;
    bool staticOK;
  };
  const std::vector<Case> cases = {
      {"addresses reordered", [](auto& s) { s.peers[0].addresses = {ip("10.77.0.2"), ip("10.77.0.3")}; }, true},
      {"disabled peer enabled",
       [](auto& s) {
         s.peers[1].disabled = false;
         s.peers[1].token = uuid(5);
       },
       true},
      {"peer removed", [](auto& s) { s.peers.pop_back(); }, true},
      {"new peer", [](auto& s) { s.peers.push_back(peer("bob", uuid(2), {"10.77.0.30"})); }, false},
      {"address changed", [](auto& s) { s.peers[0].addresses = {ip("10.77.0.2"), ip("10.77.0.4")}; }, false},
      {"address dropped", [](auto& s) { s.peers[0].addresses = {ip("10.77.0.2")}; }, false},
  };
  for (bool dynamic : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (dynamic ? " (leased)" : " (static)"));
      profile::Server b = base;
      if (dynamic) b.leasePool = *Prefix::parse("10.88.0.0/24");
      auto live = start(b);
      ASSERT_TRUE(live);
      profile::Server s = b;
      c.change(s);
      Status r = reload(*live, s);
      if (dynamic || c.staticOK) {
        EXPECT_TRUE(r) << textOf(r);
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), std::string("new peer or changed IP assignment requires restart: ") +
                                        (std::string(c.name) == "new peer" ? "bob" : "alice"));
        EXPECT_TRUE(is(r.error(), profile::errs::requiresRestart()));
      }
      // The table of owners is fixed at start.
      EXPECT_EQ(live->owners().size(), 2u);
    }
  }
}

TEST_F(Live, ReloadCertificateMustKeepNames) {
  writePair(dir, "server", shapedCert({.dns = {"a.exit.example", "b.exit.example"}, .ips = {"192.0.2.10"}}));
  auto live = start(baseServer());
  ASSERT_TRUE(live);
  struct Case {
    const char* name;
    CertShape shape;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"drops a DNS name", {.dns = {"a.exit.example"}, .ips = {"192.0.2.10"}}, false},
      {"drops the IP", {.dns = {"a.exit.example", "b.exit.example"}}, false},
      {"wildcard for both names", {.dns = {"*.exit.example"}, .ips = {"192.0.2.10"}}, true},
      // Compared with the certificate now served: the wildcard.
      {"back to the names", {.dns = {"a.exit.example", "b.exit.example"}, .ips = {"192.0.2.10"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writePair(dir, "server", shapedCert(c.shape));
    Status r = reload(*live, baseServer());
    if (c.ok) {
      EXPECT_TRUE(r) << textOf(r);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "replacement certificate does not cover the current server names");
    EXPECT_TRUE(is(r.error(), errs::certificateIdentityChanged()));
  }
}

TEST_F(Live, ReloadCannotExtendPassedDeadlines) {
  const profile::ECHKey current = echKey("public.example"), old = echKey("public.example");
  // alice's token and the old ECH key end at `end`.
  auto make = [&](SystemTime end) {
    profile::Server s = baseServer();
    s.peers[0].expiresAt = end;
    s.peers.push_back(peer("bob", uuid(2), {"10.77.0.3"}));
    s.ech = echOf(current, {{old.config, old.privateKey, end}});
    return s;
  };
  const std::string refused = "cannot extend an expired bearer token or ECH configuration";
  {
    // Before the moment anything goes.
    const SystemTime end = clock.now() + 1h;
    auto live = start(make(end));
    ASSERT_TRUE(live);
    profile::Server s = make(end + 1h);
    s.peers[0].expiresAt.reset();
    EXPECT_TRUE(reload(*live, s)) << textOf(reload(*live, s));
  }

  struct Case {
    const char* name;
    std::function<void(profile::Server&, SystemTime end)> change;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"token kept", [](auto&, auto) {}, true},
      {"token expiry earlier", [](auto& s, auto end) { s.peers[0].expiresAt = end - 1min; }, true},
      {"token expiry later", [](auto& s, auto end) { s.peers[0].expiresAt = end + 1min; }, false},
      {"token expiry removed", [](auto& s, auto) { s.peers[0].expiresAt.reset(); }, false},
      {"token moved to tokens with a later expiry",
       [](auto& s, auto end) {
         s.peers[0].expiresAt.reset();
         s.peers[0].token = "";
         s.peers[0].tokens = {{uuid(1), end + 1h}};
       },
       false},
      {"token replaced by an unknown one without expiry",
       [](auto& s, auto) {
         s.peers[0].token = uuid(7);
         s.peers[0].expiresAt.reset();
       },
       true},
      {"retired ECH key given a later retire_at",
       [](auto& s, auto end) { s.ech->previousKeys[0].retireAt = end + 1h; }, false},
      {"retired ECH key retire_at earlier",
       [](auto& s, auto end) { s.ech->previousKeys[0].retireAt = end - 1h; }, true},
      {"retired ECH key made current",
       [&](auto& s, auto end) { s.ech = echOf(old, {{current.config, current.privateKey, end + 1h}}); }, false},
      {"retired ECH key dropped", [](auto& s, auto) { s.ech->previousKeys.clear(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SystemTime end = clock.now() + 1h;
    auto live = start(make(end));
    ASSERT_TRUE(live);
    advance(2h);
    profile::Server s = make(end);
    c.change(s, end);
    Status r = reload(*live, s);
    if (c.ok) {
      EXPECT_TRUE(r) << textOf(r);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), refused);
    EXPECT_TRUE(is(r.error(), errs::expiredLifetimeExtension()));
  }

  // A digest no longer named stays remembered: dropping the token and
  // bringing it back later without its expiry is still refused, and so is
  // moving it back after it was moved earlier.
  const SystemTime end = clock.now() + 1h;
  auto live = start(make(end));
  ASSERT_TRUE(live);
  advance(2h);
  profile::Server dropped = make(end);
  dropped.peers.erase(dropped.peers.begin());
  ASSERT_TRUE(reload(*live, dropped));
  profile::Server revived = make(end);
  revived.peers[0].expiresAt.reset();
  EXPECT_EQ(textOf(reload(*live, revived)), refused);
  ASSERT_TRUE(reload(*live, make(end - 1min)));
  EXPECT_EQ(textOf(reload(*live, make(end))), refused);
}

TEST_F(Live, ReloadJudgesRunningSessions) {
  profile::Server base = baseServer();
  base.peers.push_back(peer("bob", uuid(2), {"10.77.0.3"}));
  base.peers.push_back(peer("carol", uuid(3), {"10.77.0.4"}));
  auto live = start(base);
  ASSERT_TRUE(live);
  auto alice = admit(*live, uuid(1)), bob = admit(*live, uuid(2)), carol = admit(*live, uuid(3));
  ASSERT_TRUE(alice && bob && carol);

  // Rotating the certificate alone keeps every session.
  writePair(dir, "server", generated("exit.example"));
  ASSERT_TRUE(reload(*live, base));
  pump();
  EXPECT_FALSE(alice->session.done() || bob->session.done() || carol->session.done());

  profile::Server next = base;
  next.peers[1].token = uuid(4);                        // bob's token replaced
  next.peers[2].expiresAt = clock.now() - 1s;           // carol's expiry moved into the past
  next.peers[0].expiresAt = clock.now() + 1h;           // alice gets an expiry
  ASSERT_TRUE(reload(*live, next)) << textOf(reload(*live, next));
  pump();
  EXPECT_FALSE(alice->session.done());
  ASSERT_TRUE(bob->session.done());
  EXPECT_EQ(bob->session.cause(), carrier::errs::credentialRevoked());
  ASSERT_TRUE(carol->session.done());
  EXPECT_EQ(carol->session.cause(), carrier::errs::credentialExpired());
  advance(1h);
  ASSERT_TRUE(alice->session.done());
  EXPECT_EQ(alice->session.cause(), carrier::errs::credentialExpired());
}

}  // namespace
}  // namespace marlevo::config::testing
