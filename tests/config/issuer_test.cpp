#include "config/issuer.hpp"

#include <filesystem>
#include <functional>

#include <boost/asio/io_context.hpp>

#include "carrier/admission.hpp"
#include "config/live.hpp"
#include "core/json.hpp"
#include "issuance/errors.hpp"
#include "issuance/state_codec.hpp"
#include "material_fixture.hpp"

namespace marlevo::config::testing {
namespace {

std::string textOf(const Status& s) { return s ? "" : s.error().text(); }
template <class T>
std::string textOf(const Result<T>& r) {
  return r ? "" : r.error().text();
}

// The text of a refused admission; "" when it was admitted.
std::string refusal(const Result<carrier::Admission>& a) { return a ? "" : a.error().text(); }

profile::IssuanceConfig settings() {
  profile::IssuanceConfig c;
  c.subnet = *Prefix::parse("10.99.0.0/24");
  c.origin = "https://exit.example:8443";
  c.dialAddress = *AddrPort::parse("192.0.2.10:8443");
  c.socket = "/run/marlevo/issuer.sock";
  c.publicLimit = 4;
  return c;
}

TEST(IssuanceSettings, Checks) {
  const tls::CertifiedKey cert = shapedCert({.dns = {"exit.example", "*.vpn.example"}, .ips = {"2001:db8::1"}});
  using Change = std::function<void(profile::IssuanceConfig&)>;
  struct Case {
    const char* name;
    Change change;
    std::string want;
  };
  auto origin = [](std::string o) { return [o](profile::IssuanceConfig& c) { c.origin = o; }; };
  auto dial = [](std::string d) { return [d](profile::IssuanceConfig& c) { c.dialAddress = *AddrPort::parse(d); }; };
  auto socket = [](std::string s) { return [s](profile::IssuanceConfig& c) { c.socket = s; }; };
  auto subnet = [](std::string s) { return [s](profile::IssuanceConfig& c) { c.subnet = *Prefix::parse(s); }; };
  const std::string https = "issuer needs an HTTPS origin", endpoint = "invalid issuer dial endpoint",
                    place = "invalid issuance subnet or socket";
  const std::vector<Case> cases = {
      {"good", [](auto&) {}, ""},
      {"origin without port", origin("https://exit.example"), ""},
      {"origin by wildcard", origin("https://a.vpn.example:443"), ""},
      {"origin by IPv6 literal", origin("https://[2001:db8::1]:8443"), ""},
      {"origin in upper case", origin("HTTPS://exit.example"), ""},
      {"http origin", origin("http://exit.example"), https},
      {"origin with a path", origin("https://exit.example/"), https},
      {"origin with user", origin("https://me@exit.example"), https},
      {"origin with an empty query", origin("https://exit.example?"), https},
      {"origin with a fragment", origin("https://exit.example#x"), https},
      {"origin with a bad host", origin("https://-exit.example"), https},
      {"origin without host", origin("https://"), https},
      {"empty origin", origin(""), https},
      {"origin port 0", origin("https://exit.example:0"), "invalid issuance request"},
      {"origin port 65536", origin("https://exit.example:65536"), "invalid issuance request"},
      {"origin port with leading zeros", origin("https://exit.example:08443"), ""},
      {"origin port beyond any integer", origin("https://exit.example:99999999999999999999"),
       "invalid issuance request"},
      {"origin the certificate does not name", origin("https://other.example"),
       "issuer origin does not match VPN certificate"},
      {"origin by an address the certificate lacks", origin("https://192.0.2.10"),
       "issuer origin does not match VPN certificate"},
      {"dial port 0", dial("192.0.2.10:0"), endpoint},
      {"dial unspecified", dial("0.0.0.0:8443"), endpoint},
      {"dial multicast", dial("224.0.0.1:8443"), endpoint},
      {"dial IPv4 in IPv6 form", dial("[::ffff:192.0.2.10]:8443"), endpoint},
      {"dial link-local", dial("[fe80::1]:8443"), endpoint},
      {"dial loopback", dial("127.0.0.1:8443"), ""},
      {"dial IPv6", dial("[2001:db8::1]:8443"), ""},
      {"dial missing", [](auto& c) { c.dialAddress = AddrPort(); }, endpoint},
      {"subnet /23", subnet("10.99.0.0/23"), ""},
      {"subnet /22", subnet("10.99.0.0/22"), place},
      {"subnet /25", subnet("10.99.0.0/25"), place},
      {"subnet with host bits", subnet("10.99.0.1/24"), place},
      {"public subnet", subnet("100.64.0.0/24"), place},
      {"IPv6 subnet", subnet("fd00::/120"), place},
      {"relative socket", socket("run/issuer.sock"), place},
      {"socket not clean", socket("/run//issuer.sock"), place},
      {"socket with dots", socket("/run/x/../issuer.sock"), place},
      {"socket with a trailing slash", socket("/run/issuer/"), place},
      {"no socket", socket(""), place},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    profile::IssuanceConfig s = settings();
    c.change(s);
    EXPECT_EQ(textOf(validateIssuance(s, cert.leaf())), c.want);
  }
  profile::IssuanceConfig inside = settings();
  inside.subnet = *Prefix::parse("192.168.7.0/24");
  inside.dialAddress = *AddrPort::parse("192.168.7.9:8443");
  EXPECT_EQ(textOf(validateIssuance(inside, cert.leaf())), place);
}

// The pieces of a bundle, for comparison.
struct Bundle {
  std::string format;
  profile::Client profile;
  std::string trust;
};
Bundle parseBundle(const std::string& text) {
  EXPECT_EQ(text.find('\n'), std::string::npos) << "compact";
  auto v = json::parse(text);
  EXPECT_TRUE(v);
  Bundle b;
  const auto& o = v->as_object();
  EXPECT_EQ(o.size(), 3u);
  b.format = std::string(o.at("format").as_string());
  EXPECT_TRUE(profile::decode(o.at("profile"), b.profile));
  b.trust = std::string(o.at("trust_pem").as_string());
  return b;
}

TEST(IssuedBundle, Contents) {
  const tls::CertifiedKey cert = generated("exit.example");
  auto tlsConfig = tls::ServerConfig::make({.certificates = {cert}});
  ASSERT_TRUE(tlsConfig);
  profile::Server server = baseServer();
  server.issuance = settings();
  issuance::Issued fixed;
  fixed.id = std::string(64, 'a');
  fixed.record.address = ip("10.99.0.7");
  fixed.record.token = uuid(7);

  auto text = bundleForIssued(server, std::nullopt, **tlsConfig, fixed);
  ASSERT_TRUE(text) << text.error().text();
  Bundle b = parseBundle(*text);
  EXPECT_EQ(b.format, "marlevo-client-v1");
  EXPECT_EQ(b.trust, cert.leaf().pem());
  EXPECT_EQ(b.profile.device.interface, "mlv0");
  EXPECT_EQ(b.profile.device.mtu, 1400);
  EXPECT_EQ(b.profile.transport, "h2");
  EXPECT_EQ(b.profile.trustFile, "exit.pem");
  EXPECT_FALSE(b.profile.dynamicAddress);
  EXPECT_FALSE(b.profile.requireECH);
  EXPECT_TRUE(b.profile.echConfigList.empty());
  EXPECT_EQ(b.profile.origin, "https://exit.example:8443");
  EXPECT_EQ(b.profile.token, uuid(7));
  EXPECT_EQ(b.profile.dialAddress, "192.0.2.10:8443");
  EXPECT_EQ(b.profile.addresses, std::vector<IPAddr>{ip("10.99.0.7")});
  // Key order and omissions are the profile files' own.
  EXPECT_EQ(text->find(R"({"format":"marlevo-client-v1","profile":{"interface":"mlv0","mtu":1400,"transport":"h2",)"),
            0u)
      << *text;

  // Leasing, HTTP/3 and ECH; a v2 credential gets network + 2.
  server.leasePool = *Prefix::parse("10.88.0.0/24");
  server.enableH3 = true;
  const Bytes ech = {1, 2, 3, 4, 5};
  issuance::Issued v2;
  v2.record.kind = issuance::Kind::v2Operation;
  v2.record.token = std::string(43, 'A');
  b = parseBundle(*bundleForIssued(server, ech, **tlsConfig, v2));
  EXPECT_TRUE(b.profile.dynamicAddress);
  EXPECT_EQ(b.profile.transport, "h3-h2");
  EXPECT_TRUE(b.profile.requireECH);
  EXPECT_EQ(b.profile.echConfigList, (Bytes{0, 5, 1, 2, 3, 4, 5}));
  EXPECT_EQ(b.profile.addresses, std::vector<IPAddr>{ip("10.99.0.2")});
  EXPECT_EQ(b.profile.origin, "https://exit.example:8443");

  // A UUID issuance of a legacy issuer with a subscription port points at
  // the mirroring exit on that port.
  server = baseServer();
  server.issuance = settings();
  server.issuance->subscriptionV2Port = 9443;
  issuance::Issued sub;
  sub.record.kind = issuance::Kind::v2UUID;
  sub.record.token = uuid(9);
  sub.tokenSupplied = true;
  b = parseBundle(*bundleForIssued(server, std::nullopt, **tlsConfig, sub));
  EXPECT_EQ(b.profile.origin, "https://exit.example:9443");
  EXPECT_EQ(b.profile.dialAddress, "192.0.2.10:9443");
  EXPECT_TRUE(b.profile.dynamicAddress);
  EXPECT_EQ(b.profile.addresses, std::vector<IPAddr>{ip("10.99.0.2")});
  server.issuance->origin = "https://[2001:db8::1]";
  server.issuance->dialAddress = *AddrPort::parse("[2001:db8::1]:443");
  b = parseBundle(*bundleForIssued(server, std::nullopt, **tlsConfig, sub));
  EXPECT_EQ(b.profile.origin, "https://[2001:db8::1]:9443");
  EXPECT_EQ(b.profile.dialAddress, "[2001:db8::1]:9443");
  // A 43-character credential of the same issuer stays on this exit.
  b = parseBundle(*bundleForIssued(server, std::nullopt, **tlsConfig, fixed));
  EXPECT_EQ(b.profile.origin, "https://[2001:db8::1]");
  EXPECT_FALSE(b.profile.dynamicAddress);
}

class Issuing : public ::testing::Test {
 protected:
  void SetUp() override { writePair(dir, "server", generated("exit.example")); }
  void TearDown() override {
    for (auto& a : held) a.release();
    pump();
  }

  std::string path() const { return dir.sub("server.json"); }
  profile::Server issuerProfile() const {
    profile::Server s = baseServer();
    s.issuance = settings();
    return s;
  }
  Result<std::shared_ptr<LiveServer>> tryStart(const profile::Server& s, const std::string& at) {
    writePrivate(at, profile::writeProfile(s));
    return NewLiveServer(s, at, io.get_executor(), clock);
  }
  std::shared_ptr<LiveServer> start(const profile::Server& s, const std::string& at) {
    auto live = tryStart(s, at);
    EXPECT_TRUE(live) << live.error().text();
    return live ? *live : nullptr;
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
  void tick() {
    pump();
    clock.advance(kMirrorInterval);
    pump();
  }

  TempDir dir;
  FakeClock clock{std::chrono::system_clock::now()};
  asio::io_context io;
  std::vector<carrier::Admission> held;
};

TEST_F(Issuing, IssueAdmitRevoke) {
  auto live = start(issuerProfile(), path());
  ASSERT_TRUE(live);
  EXPECT_TRUE(live->hasIssuer());
  // alice's 10.77.0.2 lies outside the subnet; every issuable address has
  // its router slot.
  EXPECT_EQ(live->owners().size(), 1u + 253u);
  EXPECT_EQ(live->owners().at("issued/10.99.0.2"), std::vector<IPAddr>{ip("10.99.0.2")});

  auto issued = live->IssueUUID(uuid(5));
  ASSERT_TRUE(issued) << issued.error().text();
  EXPECT_TRUE(issued->created);
  EXPECT_EQ(issued->id, issuance::issuanceID(issuance::kUUIDLabel, uuid(5)));
  Bundle b = parseBundle(issued->bundle);
  EXPECT_EQ(b.profile.token, uuid(5));
  EXPECT_EQ(b.profile.addresses, std::vector<IPAddr>{ip("10.99.0.2")});
  EXPECT_EQ(b.trust, *readFile(dir.sub("server.pem")));

  auto session = admit(*live, uuid(5));
  ASSERT_TRUE(session) << session.error().text();
  EXPECT_EQ(session->peerID, "issued/10.99.0.2");
  ASSERT_TRUE(admit(*live, uuid(1)));  // the static peer as before

  auto again = live->IssueUUID(uuid(5));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->bundle, issued->bundle);

  ASSERT_TRUE(live->RevokeIssued(issued->id));
  pump();
  ASSERT_TRUE(session->session.done());
  EXPECT_EQ(session->session.cause(), carrier::errs::credentialRevoked());
  EXPECT_EQ(refusal(admit(*live, uuid(5))), "credential rejected");

  // A public enrollment answers with a fresh credential.
  auto pub = live->Issue(true, std::string(43, 'A'), ip("198.51.100.4"), std::nullopt);
  ASSERT_TRUE(pub) << pub.error().text();
  Bundle pb = parseBundle(pub->bundle);
  EXPECT_EQ(pb.profile.addresses, std::vector<IPAddr>{ip("10.99.0.3")});
  auto enrolled = admit(*live, pb.profile.token);
  ASSERT_TRUE(enrolled);
  EXPECT_EQ(enrolled->peerID, "issued/10.99.0.3");
}

TEST_F(Issuing, ReloadKeepsIssuedCredentials) {
  auto live = start(issuerProfile(), path());
  ASSERT_TRUE(live);
  ASSERT_TRUE(live->IssueUUID(uuid(5)));
  auto session = admit(*live, uuid(5));
  ASSERT_TRUE(session);

  writePair(dir, "server", generated("exit.example"));
  profile::Server next = issuerProfile();
  next.peers[0].token = uuid(2);
  writePrivate(path(), profile::writeProfile(next));
  ASSERT_TRUE(live->Reload(path())) << textOf(live->Reload(path()));
  pump();
  EXPECT_FALSE(session->session.done());
  // The next bundle carries the rotated certificate.
  auto b = parseBundle(live->IssueUUID(uuid(5))->bundle);
  EXPECT_EQ(b.trust, *readFile(dir.sub("server.pem")));

  struct Case {
    const char* name;
    std::function<void(profile::Server&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"static peer of issued identity", [](auto& s) { s.peers.push_back(peer("issued/10.99.0.9", uuid(8), {"10.99.0.9"})); },
       "new peer or changed IP assignment requires restart: issued/10.99.0.9"},
      {"static peer with an issued UUID", [](auto& s) { s.peers[0].tokens = {{uuid(5), std::nullopt}}; },
       "issuance parameters or credential conflict"},
      {"issuance settings", [](auto& s) { s.issuance->publicLimit = 2; },
       "changing listener, device, public site or transport policy requires restart: issuance"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    profile::Server s = next;
    c.change(s);
    writePrivate(path(), profile::writeProfile(s));
    EXPECT_EQ(textOf(live->Reload(path())), c.want);
    EXPECT_EQ(refusal(admit(*live, uuid(5))), carrier::errs::peerBusy().text());
  }
}

TEST_F(Issuing, OneProcessPerStateAndCloseEndsIssuance) {
  auto live = start(issuerProfile(), path());
  ASSERT_TRUE(live);
  ASSERT_TRUE(live->IssueUUID(uuid(5)));
  EXPECT_EQ(textOf(tryStart(issuerProfile(), path())), "issuer state already in use or lock unavailable");

  live->Close();
  live->Close();
  EXPECT_EQ(textOf(live->IssueUUID(uuid(6))), "invalid issuance request");
  EXPECT_EQ(textOf(live->RevokeIssued(issuance::issuanceID(issuance::kUUIDLabel, uuid(5)))),
            "invalid issuance request");
  EXPECT_EQ(textOf(live->Reload(path())), "issuer is closed");

  // The lock is free again, and the issued credential comes back.
  auto next = start(issuerProfile(), path());
  ASSERT_TRUE(next);
  EXPECT_TRUE(admit(*next, uuid(5)));
  next->Close();

  // Without the state file the next start refuses; the operator restores it.
  const std::string state = dir.sub("issued-peers.json");
  const std::string saved = *readFile(state);
  ASSERT_EQ(::unlink(state.c_str()), 0);
  EXPECT_EQ(textOf(tryStart(issuerProfile(), path())), "issued peer state missing; restore backup");
  writePrivate(state, saved);
  EXPECT_TRUE(tryStart(issuerProfile(), path()));
}

TEST_F(Issuing, WithoutIssuer) {
  auto live = start(baseServer(), path());
  ASSERT_TRUE(live);
  EXPECT_FALSE(live->hasIssuer());
  EXPECT_EQ(textOf(live->IssueUUID(uuid(5))), "invalid issuance request");
  EXPECT_EQ(textOf(live->Issue(false, std::string(43, 'A'), IPAddr(), std::nullopt)), "invalid issuance request");
  EXPECT_EQ(textOf(live->RevokeIssued(std::string(64, 'a'))), "invalid issuance request");
  live->Close();
  EXPECT_TRUE(live->Reload(path()));
  EXPECT_FALSE(std::filesystem::exists(dir.sub("issued-peers.lock")));
}

// A legacy issuer with a subscription port in one directory, the leasing
// exit that mirrors it in another.
class Mirroring : public Issuing {
 protected:
  void SetUp() override {
    Issuing::SetUp();
    writePair(mirrorDir, "server", generated("exit.example"));
  }
  profile::Server primaryProfile() const {
    profile::Server s = issuerProfile();
    s.issuance->subscriptionV2Port = 9443;
    return s;
  }
  std::string mirrorPath() const { return mirrorDir.sub("server.json"); }
  profile::Server mirrorProfile() const {
    profile::Server s = baseServer();
    s.peers.clear();
    s.leasePool = *Prefix::parse("10.88.0.0/24");
    s.credentialSource = path();
    return s;
  }

  TempDir mirrorDir;
};

TEST_F(Mirroring, AdmitsAndEndsIssuedCredentials) {
  auto primary = start(primaryProfile(), path());
  ASSERT_TRUE(primary);
  auto mirror = start(mirrorProfile(), mirrorPath());
  ASSERT_TRUE(mirror);
  // The issuer's static peer is the mirror's too.
  ASSERT_TRUE(admit(*mirror, uuid(1)));

  auto issued = primary->IssueUUID(uuid(5));
  ASSERT_TRUE(issued);
  // The primary does not serve a subscription credential itself.
  EXPECT_FALSE(admit(*primary, uuid(5)));
  EXPECT_FALSE(admit(*mirror, uuid(5)));
  tick();  // the monitor's first tick always reloads
  auto session = admit(*mirror, uuid(5));
  ASSERT_TRUE(session) << session.error().text();
  EXPECT_EQ(session->peerID, "issued/" + issued->id);
  EXPECT_TRUE(carrier::SessionAssignment(session->session));

  ASSERT_TRUE(primary->RevokeIssued(issued->id));
  EXPECT_FALSE(session->session.done());
  tick();
  ASSERT_TRUE(session->session.done());
  EXPECT_EQ(session->session.cause(), carrier::errs::credentialRevoked());

  // An admission refreshes by itself, without waiting for the tick.
  ASSERT_TRUE(primary->IssueUUID(uuid(6)));
  ASSERT_TRUE(mirror->RefreshCredentials());
  EXPECT_TRUE(admit(*mirror, uuid(6)));

  // A missing state file fails every refresh and keeps the credentials in
  // force; once it is back, the next refresh reloads.
  primary->Close();
  const std::string state = dir.sub("issued-peers.json");
  const std::string saved = *readFile(state);
  ASSERT_EQ(::unlink(state.c_str()), 0);
  Status gone = mirror->RefreshCredentials();
  ASSERT_FALSE(gone);
  EXPECT_TRUE(issuance::isMissing(gone.error()));
  tick();
  EXPECT_TRUE(admit(*mirror, uuid(6)));
  writePrivate(state, saved);
  EXPECT_TRUE(mirror->RefreshCredentials());
  // A state that breaks a rule is refused the same way, and retried.
  writePrivate(state, "{}x");
  EXPECT_EQ(textOf(mirror->RefreshCredentials()), "unexpected trailing issued peer data");
  EXPECT_EQ(textOf(mirror->RefreshCredentials()), "unexpected trailing issued peer data");
  writePrivate(state, "{}\n");
  ASSERT_TRUE(mirror->RefreshCredentials());
  EXPECT_EQ(refusal(admit(*mirror, uuid(6))), "credential rejected");

  mirror->Close();
  mirror->Close();
  tick();
}

TEST_F(Mirroring, SourceRules) {
  const std::string source = path();
  const std::string state = dir.sub("issued-peers.json");
  auto writeSource = [&](const profile::Server& s) {
    json::Value v = profile::encode(s);
    if (s.peersAbsent) v.as_object().erase("peers");
    writePrivate(source, json::writeIndented(v));
  };
  auto writeState = [&](const issuance::Records& r) { writePrivate(state, *issuance::encodeIssuedRecords(r)); };
  issuance::IssuedPeer active;
  active.address = ip("10.99.0.5");
  active.token = std::string(43, 'A');
  issuance::IssuedPeer ended = active;
  ended.token.clear();
  ended.revoked = clock.now() - std::chrono::seconds(1);
  issuance::IssuedPeer expired = active;
  expired.token = std::string(43, 'E');
  expired.expires = clock.now() - std::chrono::seconds(1);
  issuance::IssuedPeer expiring = active;
  expiring.address = ip("10.99.0.6");
  expiring.token = std::string(43, 'I');
  expiring.expires = clock.now() + std::chrono::hours(1);
  const std::string idA = issuance::issuanceID(issuance::kSubscriptionLabel, "a");
  const std::string idB = issuance::issuanceID(issuance::kSubscriptionLabel, "b");
  const std::string idC = issuance::issuanceID(issuance::kSubscriptionLabel, "c");
  const std::string idD = issuance::issuanceID(issuance::kSubscriptionLabel, "d");

  writeSource(primaryProfile());
  writeState({{idA, active}, {idB, ended}, {idC, expired}, {idD, expiring}});
  auto peers = mirroredPeers(mirrorProfile(), clock);
  ASSERT_TRUE(peers) << peers.error().text();
  ASSERT_EQ(peers->size(), 3u);
  EXPECT_EQ((*peers)[0].id, "alice");
  EXPECT_EQ((*peers)[0].token, uuid(1));
  std::map<std::string, profile::Peer> byID;
  for (const auto& p : *peers) byID[p.id] = p;
  ASSERT_TRUE(byID.contains("issued/" + idA));
  EXPECT_EQ(byID["issued/" + idA].token, active.token);
  EXPECT_EQ(byID["issued/" + idA].addresses, std::vector<IPAddr>{ip("10.99.0.5")});
  EXPECT_FALSE(byID["issued/" + idA].expiresAt);
  EXPECT_EQ(byID["issued/" + idD].expiresAt, expiring.expires);
  // A leasing source's records carry no address.
  profile::Server leasing = primaryProfile();
  leasing.leasePool = *Prefix::parse("10.87.0.0/24");
  writeSource(leasing);
  EXPECT_TRUE(mirroredPeers(mirrorProfile(), clock)->at(1).addresses.empty());

  const std::string setup =
      "credential source requires an absolute issuer profile path and a lease pool without a local issuer or peers";
  struct Case {
    const char* name;
    std::function<void(profile::Server& mirror, profile::Server& source, issuance::Records& state)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"as written", [](auto&, auto&, auto&) {}, ""},
      {"mirror without lease pool", [](auto& m, auto&, auto&) { m.leasePool.reset(); }, setup},
      {"mirror with issuance", [](auto& m, auto&, auto&) { m.issuance = settings(); }, setup},
      {"mirror with peers", [](auto& m, auto&, auto&) { m.peers = {peer("bob", uuid(2))}; }, setup},
      {"relative source", [](auto& m, auto&, auto&) { m.credentialSource = "server.json"; }, setup},
      {"source without issuance", [](auto&, auto& s, auto&) { s.issuance.reset(); },
       "credential source must be an issuer profile"},
      {"source is a mirror", [](auto&, auto& s, auto&) { s.credentialSource = "/etc/marlevo/other.json"; },
       "credential source must be an issuer profile"},
      {"source without peers array", [](auto&, auto& s, auto&) { s.peersAbsent = true; },
       "credential source must be an issuer profile"},
      {"source peer of issued identity", [](auto&, auto& s, auto&) { s.peers[0].id = "issued/x"; },
       "reserved peer identity"},
      {"source static UUID already issued",
       [](auto&, auto& s, auto& st) {
         issuance::IssuedPeer r;
         r.kind = issuance::Kind::v2UUID;
         r.token = uuid(9);
         st[issuance::issuanceID(issuance::kUUIDLabel, uuid(9))] = r;
         s.peers[0].tokens = {{uuid(9), std::nullopt}};
       },
       "issuance parameters or credential conflict"},
      {"record outside the subnet",
       [](auto&, auto&, auto& st) { st.begin()->second.address = ip("10.100.0.5"); }, "invalid mirrored issuer record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    profile::Server m = mirrorProfile(), s = primaryProfile();
    issuance::Records st{{idA, active}};
    c.change(m, s, st);
    writeSource(s);
    writeState(st);
    EXPECT_EQ(textOf(mirroredPeers(m, clock)), c.want);
  }
  // The files must be there and private.
  writeSource(primaryProfile());
  ::chmod(state.c_str(), 0644);
  EXPECT_EQ(textOf(mirroredPeers(mirrorProfile(), clock)), "config must be a regular private file (chmod 600)");
  ::unlink(state.c_str());
  EXPECT_EQ(textOf(mirroredPeers(mirrorProfile(), clock)), "open " + state + ": No such file or directory");
  ::unlink(source.c_str());
  EXPECT_EQ(textOf(mirroredPeers(mirrorProfile(), clock)), "open " + source + ": No such file or directory");
}

}  // namespace
}  // namespace marlevo::config::testing
