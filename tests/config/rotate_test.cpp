// Staged rotation and revocation: what each command writes, the edge cases
// of its rules, that a failure at any file-system step leaves nothing, and
// that the staged profiles reload into a running live state with the
// effect an operator expects.
#include "config/rotate.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include <boost/asio/io_context.hpp>

#include "config/live.hpp"
#include "config/provision.hpp"
#include "config/staging.hpp"
#include "config/tlsmaterial.hpp"
#include "core/encoding.hpp"
#include "carrier/admission.hpp"
#include "material_fixture.hpp"
#include "tls/ech.hpp"
#include "tls/fixture.hpp"

namespace marlevo::config::testing {
namespace {

namespace fs = std::filesystem;

std::string textOf(const Status& s) { return s ? "" : s.error().text(); }

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string replaced(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

profile::Server readServer(const std::string& path) {
  profile::Server s;
  auto st = profile::Read(path, s);
  EXPECT_TRUE(st) << path << ": " << textOf(st);
  return s;
}

tls::Certificate certIn(const std::string& path, std::size_t i = 0) {
  auto certs = tls::parseCertificates(*readFile(path));
  EXPECT_TRUE(certs && certs->size() > i) << path;
  return certs && certs->size() > i ? (*certs)[i] : tls::Certificate{};
}

// A profile directory with its material; the staging directory goes next
// to the profile, so "nothing left behind" is the directory unchanged.
struct Deployment {
  explicit Deployment(const Clock& c) : clock(c) {
    writePair(tmp, "server", generated("exit.example"));
    writePair(tmp, "public", generated("public.example"));
    server.peers.push_back(peer("bob", uuid(2), {"10.77.0.3"}));
  }
  std::string profilePath() const { return tmp.sub("server.json"); }
  std::string stageDir() const { return tmp.sub("staged"); }
  void save() const { writePrivate(profilePath(), profile::writeProfile(server)); }
  void withECH(std::vector<profile::ECHKey> previous = {}) {
    current = echKey("public.example");
    server.ech = echOf(current, std::move(previous));
  }
  profile::Server staged() const { return readServer(stageDir() + "/server.json"); }

  Status rotateTLS(Duration grace = 168h) const {
    return StageTLSRotationWithGrace(profilePath(), stageDir(), grace, clock);
  }
  Status rotateToken(const std::string& id, Duration grace = 1h, Duration lifetime = 720h) const {
    return StageTokenRotation(profilePath(), stageDir(), id, grace, lifetime, clock);
  }
  Status revoke(const std::string& id) const { return StageRevoke(profilePath(), stageDir(), id, clock); }

  const Clock& clock;
  TempDir tmp;
  profile::Server server = baseServer();
  profile::ECHKey current;
};

class Rotation : public ::testing::Test {
 protected:
  SystemTime now() const { return clock.now(); }
  FakeClock clock{std::chrono::system_clock::now()};
};

TEST_F(Rotation, TLSStagesItsFilesAndPointsTheProfileAtThem) {
  Deployment d(clock);
  d.save();
  const tls::Certificate old = certIn(d.tmp.sub("server.pem"));
  // A relative directory is staged, and named in the profile, absolutely.
  const fs::path cwd = fs::current_path();
  fs::current_path(d.tmp.path());
  Status s = StageTLSRotationWithGrace(d.profilePath(), "staged", 168h, clock);
  fs::current_path(cwd);
  ASSERT_TRUE(s) << textOf(s);

  const std::string dir = d.stageDir();
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(entries(dir), (std::set<std::string>{"exit-key.pem", "exit.pem", "server.json", "trust-final.pem",
                                                 "trust-overlap.pem"}));
  for (const std::string& f : entries(dir)) EXPECT_EQ(modeOf(dir + "/" + f), 0600u) << f;
  EXPECT_EQ(entries(d.tmp.path()), (std::set<std::string>{"public-key.pem", "public.pem", "server-key.pem",
                                                          "server.json", "server.pem", "staged"}));

  const tls::Certificate renewed = certIn(dir + "/exit.pem");
  EXPECT_TRUE(renewed.selfSigned());
  EXPECT_EQ(renewed.dnsNames(), std::vector<std::string>{"exit.example"});
  EXPECT_NE(renewed.fingerprint(), old.fingerprint());
  EXPECT_EQ(*readFile(dir + "/trust-final.pem"), *readFile(dir + "/exit.pem"));
  EXPECT_EQ(*readFile(dir + "/trust-overlap.pem"), old.pem() + renewed.pem());
  EXPECT_TRUE(tls::parseCertifiedKey(*readFile(dir + "/exit.pem"), *readFile(dir + "/exit-key.pem")));

  // Only the certificate files changed.
  profile::Server staged = d.staged();
  EXPECT_EQ(staged.certFile, dir + "/exit.pem");
  EXPECT_EQ(staged.keyFile, dir + "/exit-key.pem");
  staged.certFile = d.server.certFile;
  staged.keyFile = d.server.keyFile;
  EXPECT_EQ(profile::writeProfile(staged), profile::writeProfile(d.server));
}

TEST_F(Rotation, TLSWithECHStagesANewKeyAndRetiresTheOld) {
  Deployment d(clock);
  d.withECH();
  d.save();
  Status rotated = d.rotateTLS(2h);
  ASSERT_TRUE(rotated) << textOf(rotated);
  const std::string dir = d.stageDir();
  EXPECT_EQ(entries(dir), (std::set<std::string>{"ech-config-list.b64", "exit-key.pem", "exit.pem", "public-key.pem",
                                                 "public.pem", "server.json", "trust-final.pem", "trust-overlap.pem"}));
  for (const std::string& f : entries(dir)) EXPECT_EQ(modeOf(dir + "/" + f), 0600u) << f;

  const profile::Server staged = d.staged();
  ASSERT_TRUE(staged.ech);
  const profile::ECH& ech = *staged.ech;
  EXPECT_EQ(ech.outerCertFile, dir + "/public.pem");
  EXPECT_EQ(ech.outerKeyFile, dir + "/public-key.pem");
  EXPECT_EQ(certIn(dir + "/public.pem").dnsNames(), std::vector<std::string>{"public.example"});
  ASSERT_EQ(ech.previousKeys.size(), 1u);
  EXPECT_EQ(ech.previousKeys[0].config, d.current.config);
  EXPECT_EQ(ech.previousKeys[0].privateKey, d.current.privateKey);
  EXPECT_EQ(ech.previousKeys[0].retireAt, now() + 2h);
  EXPECT_NE(ech.config[4], d.current.config[4]) << "the configuration identifier is reused";
  EXPECT_EQ(publicName({ech.config, ech.privateKey, std::nullopt}).value_or(""), "public.example");

  // Clients get the new list in standard base64 with padding.
  std::string b64 = *readFile(dir + "/ech-config-list.b64");
  ASSERT_TRUE(b64.ends_with("\n"));
  b64.pop_back();
  const Bytes configs[] = {ech.config};
  EXPECT_EQ(base64Decode(b64).value_or(Bytes{}), tls::echConfigList(configs));
  EXPECT_EQ(b64, base64Encode(tls::echConfigList(configs)));

  // The staged profile is one the exit takes.
  auto snap = serverPolicy(staged, dir + "/server.json", clock);
  EXPECT_TRUE(snap) << snap.error().text();
}

TEST_F(Rotation, TokenAndRevokeStageOnlyTheirFiles) {
  Deployment d(clock);
  d.save();
  ASSERT_TRUE(d.rotateToken("alice", 1h, 24h));
  EXPECT_EQ(entries(d.stageDir()), (std::set<std::string>{"client-token", "server.json"}));
  for (const std::string& f : entries(d.stageDir())) EXPECT_EQ(modeOf(d.stageDir() + "/" + f), 0600u) << f;
  const profile::Server rotated = d.staged();
  const std::string token = *readFile(d.stageDir() + "/client-token");
  ASSERT_EQ(token.size(), 44u);
  EXPECT_EQ(token.back(), '\n');
  ASSERT_EQ(rotated.peers[0].tokens.size(), 2u);
  EXPECT_EQ(rotated.peers[0].token, "");
  EXPECT_EQ(rotated.peers[0].tokens[0].token, uuid(1));
  EXPECT_EQ(rotated.peers[0].tokens[0].expiresAt, now() + 1h);
  EXPECT_EQ(rotated.peers[0].tokens[1].token + "\n", token);
  EXPECT_EQ(rotated.peers[0].tokens[1].expiresAt, now() + 24h);
  profile::Server others = rotated;
  others.peers[0] = d.server.peers[0];
  EXPECT_EQ(profile::writeProfile(others), profile::writeProfile(d.server));

  fs::remove_all(d.stageDir());
  ASSERT_TRUE(d.revoke("bob"));
  EXPECT_EQ(entries(d.stageDir()), std::set<std::string>{"server.json"});
  profile::Server revoked = d.staged();
  EXPECT_TRUE(revoked.peers[1].disabled);
  EXPECT_EQ(revoked.peers[1].token, "");
  EXPECT_TRUE(revoked.peers[1].tokens.empty());
  EXPECT_EQ(revoked.peers[1].addresses, d.server.peers[1].addresses);
  revoked.peers[1] = d.server.peers[1];
  EXPECT_EQ(profile::writeProfile(revoked), profile::writeProfile(d.server));
}

// The rules' edge cases. A failing case must leave the profile's directory
// exactly as it was.
TEST_F(Rotation, EdgeCases) {
  using Setup = std::function<void(Deployment&)>;
  using Run = std::function<Status(const Deployment&)>;
  using Check = std::function<void(const Deployment&, const profile::Server&)>;
  struct Case {
    const char* name;
    Setup setup;
    Run run;
    std::string want;  // empty: staged, then `check`
    Check check = {};
  };
  const Run rotateTLS = [](const Deployment& d) { return d.rotateTLS(); };
  const auto shaped = [](CertShape shape) {
    return [shape](Deployment& d) { writePair(d.tmp, "server", shapedCert(shape)); };
  };
  const std::string notRenewable =
      "automatic renewal requires single-name self-signed certificates; use your issuer to renew managed "
      "certificates";
  const SystemTime t = now();
  const std::vector<Case> cases = {
      {"CA-issued certificate",
       [t](Deployment& d) {
         auto ca = tls::makeCertificate({.host = "Exit CA", .notBefore = t - 5min, .notAfter = t + 24h, .ca = true});
         ASSERT_TRUE(ca);
         auto leaf = tls::makeCertificate({.host = "exit.example", .notBefore = t - 5min, .notAfter = t + 24h, .issuer = &*ca});
         ASSERT_TRUE(leaf);
         leaf->chain.push_back(ca->leaf());
         writePair(d.tmp, "server", *leaf);
       },
       rotateTLS, notRenewable},
      {"issuer named like the subject but another key signed",
       [t](Deployment& d) {
         auto ca = tls::makeCertificate({.host = "exit.example", .notBefore = t - 5min, .notAfter = t + 24h, .ca = true});
         ASSERT_TRUE(ca);
         auto leaf = tls::makeCertificate({.host = "exit.example", .notBefore = t - 5min, .notAfter = t + 24h, .issuer = &*ca});
         ASSERT_TRUE(leaf);
         writePair(d.tmp, "server", *leaf);
       },
       rotateTLS, notRenewable},
      {"two DNS names", shaped({.dns = {"exit.example", "alt.example"}}), rotateTLS, notRenewable},
      {"a DNS name and an IP address", shaped({.dns = {"exit.example"}, .ips = {"192.0.2.10"}}), rotateTLS,
       notRenewable},
      {"a public certificate with two names",
       [](Deployment& d) {
         d.withECH();
         writePair(d.tmp, "public", shapedCert({.dns = {"public.example", "www.public.example"}}));
       },
       rotateTLS, notRenewable},
      {"an IP-named certificate renews for its address", shaped({.commonName = "", .ips = {"192.0.2.10"}}),
       rotateTLS, "",
       [](const Deployment& d, const profile::Server&) {
         const tls::Certificate c = certIn(d.stageDir() + "/exit.pem");
         EXPECT_EQ(c.ipAddresses(), std::vector<IPAddr>{ip("192.0.2.10")});
         EXPECT_TRUE(c.dnsNames().empty());
       }},
      {"an expired certificate is still renewed", shaped({.dns = {"exit.example"}, .notBefore = -48h, .notAfter = -24h}),
       rotateTLS, ""},
      {"current key and three unexpired previous keys",
       [t](Deployment& d) {
         d.withECH({echKey("public.example", t + 1h), echKey("public.example", t + 2h), echKey("public.example", t + 3h)});
       },
       rotateTLS, "retire a previous ECH key before starting another rotation"},
      {"current key, two unexpired previous keys and a retired one",
       [t](Deployment& d) {
         d.withECH({echKey("public.example", t + 1h), echKey("public.example", t - 1s), echKey("public.example", t + 300h)});
       },
       rotateTLS, "",
       [t](const Deployment& d, const profile::Server& staged) {
         const auto& prev = staged.ech->previousKeys;
         ASSERT_EQ(prev.size(), 3u);
         EXPECT_EQ(prev[0].config, d.current.config);
         EXPECT_EQ(prev[0].retireAt, t + 168h);
         EXPECT_EQ(prev[1].config, d.server.ech->previousKeys[0].config);
         EXPECT_EQ(prev[1].retireAt, t + 1h);  // its own, earlier retirement
         EXPECT_EQ(prev[2].config, d.server.ech->previousKeys[2].config);
         EXPECT_EQ(prev[2].retireAt, t + 168h);  // cut to the grace
       }},
      {"ECH grace 0 keeps no previous key",
       [t](Deployment& d) { d.withECH({echKey("public.example", t + 1h)}); },
       [](const Deployment& d) { return d.rotateTLS(0s); }, "",
       [](const Deployment&, const profile::Server& staged) { EXPECT_TRUE(staged.ech->previousKeys.empty()); }},
      {"negative ECH grace", [](Deployment&) {}, [](const Deployment& d) { return d.rotateTLS(-1ns); },
       "negative ECH overlap"},
      {"token grace and lifetime 0", [](Deployment&) {},
       [](const Deployment& d) { return d.rotateToken("alice", 0s, 0s); }, "",
       [](const Deployment& d, const profile::Server& staged) {
         ASSERT_EQ(staged.peers[0].tokens.size(), 1u);
         EXPECT_EQ(staged.peers[0].tokens[0].expiresAt, std::nullopt);
         EXPECT_EQ(staged.peers[0].tokens[0].token + "\n", *readFile(d.stageDir() + "/client-token"));
       }},
      {"previous tokens keep an earlier expiry and lose a passed one",
       [t](Deployment& d) {
         d.server.peers[0].tokens = {{uuid(5), t + 10min}, {uuid(6), t + 5h}, {uuid(7), std::nullopt}, {uuid(8), t - 1s}};
       },
       [](const Deployment& d) { return d.rotateToken("alice", 1h, 48h); }, "",
       [t](const Deployment&, const profile::Server& staged) {
         const auto& tokens = staged.peers[0].tokens;
         ASSERT_EQ(tokens.size(), 5u);
         const std::vector<std::pair<std::string, SystemTime>> want = {
             {uuid(5), t + 10min}, {uuid(6), t + 1h}, {uuid(7), t + 1h}, {uuid(1), t + 1h}};
         for (std::size_t i = 0; i < want.size(); ++i) {
           EXPECT_EQ(tokens[i].token, want[i].first) << i;
           EXPECT_EQ(tokens[i].expiresAt, want[i].second) << i;
         }
         EXPECT_EQ(tokens[4].expiresAt, t + 48h);
       }},
      {"a grace and a lifetime of centuries stop at the latest time a profile holds", [](Deployment&) {},
       [](const Deployment& d) { return d.rotateToken("alice", Duration::max(), Duration::max()); }, "",
       [](const Deployment&, const profile::Server& staged) {
         ASSERT_EQ(staged.peers[0].tokens.size(), 2u);
         EXPECT_EQ(staged.peers[0].tokens[0].expiresAt, SystemTime::max());
         EXPECT_EQ(staged.peers[0].tokens[1].expiresAt, SystemTime::max());
       }},
      {"a peer's own expiry still bounds the new token", [t](Deployment& d) { d.server.peers[0].expiresAt = t + 1min; },
       [](const Deployment& d) { return d.rotateToken("alice"); }, "",
       [t](const Deployment&, const profile::Server& staged) { EXPECT_EQ(staged.peers[0].expiresAt, t + 1min); }},
      {"negative token grace", [](Deployment&) {}, [](const Deployment& d) { return d.rotateToken("alice", -1s); },
       "negative credential lifetime"},
      {"negative token lifetime", [](Deployment&) {},
       [](const Deployment& d) { return d.rotateToken("alice", 1h, -1s); }, "negative credential lifetime"},
      {"rotating an unknown peer", [](Deployment&) {}, [](const Deployment& d) { return d.rotateToken("carol"); },
       "unknown peer ID"},
      {"revoking an unknown peer", [](Deployment&) {}, [](const Deployment& d) { return d.revoke("carol"); },
       "unknown peer ID"},
      {"rotating with the ID in another case", [](Deployment&) {},
       [](const Deployment& d) { return d.rotateToken("Alice"); }, "unknown peer ID"},
      {"revoking with the ID in another case", [](Deployment&) {}, [](const Deployment& d) { return d.revoke("BOB"); },
       "unknown peer ID"},
      {"rotating a disabled peer", [](Deployment& d) { d.server.peers[1].disabled = true; },
       [](const Deployment& d) { return d.rotateToken("bob"); }, "cannot rotate a disabled or expired peer"},
      {"rotating a peer that expires now", [t](Deployment& d) { d.server.peers[1].expiresAt = t; },
       [](const Deployment& d) { return d.rotateToken("bob"); }, "cannot rotate a disabled or expired peer"},
      {"revoking a disabled peer again", [](Deployment& d) { d.server.peers[1].disabled = true; },
       [](const Deployment& d) { return d.revoke("bob"); }, "",
       [](const Deployment&, const profile::Server& staged) { EXPECT_TRUE(staged.peers[1].disabled); }},
      {"a profile the exit would refuse", [](Deployment& d) { d.server.peers[1].token = "not-a-token"; },
       [](const Deployment& d) { return d.revoke("alice"); }, "invalid peer ID or token"},
      {"a staging directory that exists",
       [](Deployment& d) { ASSERT_TRUE(stage(d.stageDir(), {{"keep", "me"}})); },
       [](const Deployment& d) { return d.revoke("alice"); }, "mkdir {stage}: File exists"},
      {"a staging directory in a missing directory", [](Deployment&) {},
       [](const Deployment& d) { return StageRevoke(d.profilePath(), d.tmp.sub("no/staged"), "alice", d.clock); },
       "mkdir {tmp}/no/.marlevo-rotate-N: No such file or directory"},
      {"an empty staging directory", [](Deployment&) {},
       [](const Deployment& d) { return StageRevoke(d.profilePath(), "", "alice", d.clock); },
       "provide a new private output directory"},
      {"a staged profile over 1 MiB",
       [](Deployment& d) {
         // A profile just under the limit that the new token pushes over.
         d.server.peers[1].id = "";
         std::size_t size = profile::writeProfile(d.server).size();
         d.server.peers[1].id = std::string(profile::kMaxProfileBytes - size - 8, 'b');
       },
       [](const Deployment& d) { return d.rotateToken("alice"); }, "staged config exceeds 1 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Deployment d(clock);
    c.setup(d);
    if (::testing::Test::HasFatalFailure()) return;
    d.save();
    const std::set<std::string> before = entries(d.tmp.path());
    Status s = c.run(d);
    std::string got = std::regex_replace(textOf(s), std::regex("rotate-[0-9]+"), "rotate-N");
    got = replaced(replaced(got, d.stageDir(), "{stage}"), d.tmp.path(), "{tmp}");
    EXPECT_EQ(got, c.want);
    if (!c.want.empty()) {
      EXPECT_EQ(entries(d.tmp.path()), before);
      continue;
    }
    if (!s) continue;
    const profile::Server staged = d.staged();
    if (c.check) c.check(d, staged);
  }
}

// A failure at any file-system step of staging, up to the last, leaves
// neither the staging directory nor its hidden sibling.
TEST_F(Rotation, EveryFailedStepLeavesNothing) {
  static const Error injectedFault = Error::make("injected fault");
  struct Command {
    const char* name;
    std::function<Status(const Deployment&)> run;
    int steps;  // mkdir, each file, sync of the root and each file, rename, parent sync
  };
  const std::vector<Command> commands = {
      {"rotate-tls with ECH", [](const Deployment& d) { return d.rotateTLS(); }, 1 + 8 + 9 + 1 + 1},
      {"rotate-token", [](const Deployment& d) { return d.rotateToken("alice"); }, 1 + 2 + 3 + 1 + 1},
      {"revoke", [](const Deployment& d) { return d.revoke("bob"); }, 1 + 1 + 2 + 1 + 1},
  };
  for (const Command& c : commands) {
    SCOPED_TRACE(c.name);
    int failedSteps = 0;
    for (int k = 1;; ++k) {
      Deployment d(clock);
      d.withECH();
      d.save();
      const std::set<std::string> before = entries(d.tmp.path());
      int n = 0;
      std::string step;
      setStagingFault([&](std::string_view name, const std::string& path) -> Status {
        if (++n != k) return {};
        step = std::string(name) + " " + path;
        return fail(injectedFault);
      });
      Status s = c.run(d);
      setStagingFault({});
      if (n < k) {
        EXPECT_TRUE(s) << textOf(s);
        break;
      }
      SCOPED_TRACE(step);
      ASSERT_FALSE(s);
      EXPECT_TRUE(is(s.error(), injectedFault)) << s.error().text();
      EXPECT_EQ(entries(d.tmp.path()), before);
      ++failedSteps;
    }
    EXPECT_EQ(failedSteps, c.steps);
  }
}

// The staged profiles, deployed one after another into a running live
// state: the exit serves the new certificate and ECH key at once and the
// old key until its grace ends, takes the new token and the old one until
// its grace ends, and ends exactly the sessions of the revoked peer.
TEST_F(Rotation, StagedProfilesReloadIntoARunningExit) {
  // The loop outlives the clock, whose sleepers hold its timers.
  asio::io_context io;
  FakeClock clock{std::chrono::system_clock::now()};
  TempDir tmp;
  const std::string dep = tmp.sub("dep");
  ASSERT_TRUE(InitTransport(dep, "exit.example", 8443, "public.example", "192.0.2.1:8443", "h2"));
  const std::string profilePath = dep + "/server.json";
  profile::Server s = readServer(profilePath);
  s.peers.push_back(peer("peer-2", uuid(2), {"10.77.0.3"}));
  writePrivate(profilePath, profile::writeProfile(s));
  profile::Client client;
  ASSERT_TRUE(profile::Read(dep + "/client.json", client));
  const std::string token1 = client.token;

  std::vector<carrier::Admission> held;
  auto pump = [&] {
    io.restart();
    io.poll();
  };
  auto started = NewLiveServer(s, profilePath, io.get_executor(), clock);
  ASSERT_TRUE(started) << started.error().text();
  LiveServer& live = **started;
  auto admit = [&](const std::string& token) -> Result<carrier::Admission> {
    std::vector<std::string> h{"Bearer " + token};
    auto a = live.Access()->Admit(Context::background(), h);
    if (a) held.push_back(*a);
    return a;
  };
  auto deploy = [&](const std::string& staged) {
    writePrivate(profilePath, *readFile(staged + "/server.json"));
    Status st = live.Reload(profilePath);
    pump();
    return st;
  };
  auto peer1 = admit(token1), peer2 = admit(uuid(2));
  ASSERT_TRUE(peer1 && peer2);

  // rotate-tls with an hour of grace.
  const std::string tlsDir = tmp.sub("tls");
  ASSERT_TRUE(StageTLSRotationWithGrace(profilePath, tlsDir, 1h, clock));
  Status deployedTls = deploy(tlsDir);
  ASSERT_TRUE(deployedTls) << textOf(deployedTls);
  EXPECT_FALSE(peer1->session.done() || peer2->session.done());
  const auto& served = live.Access()->TLSConfig()->certificates();
  ASSERT_EQ(served.size(), 2u);
  EXPECT_EQ(served[0].leaf().fingerprint(), certIn(tlsDir + "/public.pem").fingerprint());
  EXPECT_EQ(served[1].leaf().fingerprint(), certIn(tlsDir + "/exit.pem").fingerprint());

  auto ctx = live.TLSConfig({"h2", "http/1.1"});
  ASSERT_TRUE(ctx);
  std::string listText = *readFile(tlsDir + "/ech-config-list.b64");
  listText.pop_back();
  const Bytes newList = *base64Decode(listText);
  auto overlap = tls::Roots::fromPem(*readFile(tlsDir + "/trust-overlap.pem"));
  ASSERT_TRUE(overlap);
  auto connect = [&](const Bytes& echList) {
    return tls::testing::runPair(tls::testing::serverSide(*ctx),
                                 tls::testing::clientSide(tls::testing::clientContext(*overlap), "exit.example", echList));
  };
  for (const Bytes* list : std::initializer_list<const Bytes*>{&client.echConfigList, &newList}) {
    auto r = connect(*list);
    ASSERT_TRUE(r.client.status) << tls::testing::textOf(r.client.status);
    EXPECT_TRUE(r.client.state.echAccepted);
    EXPECT_EQ(r.client.state.peerCertificates.at(0).fingerprint(), served[1].leaf().fingerprint());
  }

  // rotate-token for peer-1 with ten minutes of grace.
  const std::string tokenDir = tmp.sub("token");
  ASSERT_TRUE(StageTokenRotation(profilePath, tokenDir, "peer-1", 10min, 24h, clock));
  std::string token1b = *readFile(tokenDir + "/client-token");
  token1b.pop_back();
  Status deployedToken = deploy(tokenDir);
  ASSERT_TRUE(deployedToken) << textOf(deployedToken);
  EXPECT_FALSE(peer1->session.done() || peer2->session.done());
  // A static peer holds one session at a time: the client redials, still
  // with its old token, which works within the grace.
  peer1->release();
  auto redialed = admit(token1);
  ASSERT_TRUE(redialed) << redialed.error().text();

  // revoke peer-2.
  const std::string revokeDir = tmp.sub("revoke");
  ASSERT_TRUE(StageRevoke(profilePath, revokeDir, "peer-2", clock));
  Status deployedRevoke = deploy(revokeDir);
  ASSERT_TRUE(deployedRevoke) << textOf(deployedRevoke);
  ASSERT_TRUE(peer2->session.done());
  EXPECT_EQ(peer2->session.cause(), carrier::errs::credentialRevoked());
  peer2->release();
  EXPECT_FALSE(admit(uuid(2)));
  EXPECT_FALSE(redialed->session.done());

  // The token grace ends, and the old token's session with it; the new
  // token is taken.
  pump();
  clock.advance(10min);
  pump();
  ASSERT_TRUE(redialed->session.done());
  EXPECT_EQ(redialed->session.cause(), carrier::errs::credentialExpired());
  redialed->release();
  EXPECT_FALSE(admit(token1));
  auto renewed = admit(token1b);
  ASSERT_TRUE(renewed) << renewed.error().text();

  // The ECH grace ends: the old list is refused, the new one served.
  clock.advance(50min);
  pump();
  auto stale = connect(client.echConfigList);
  ASSERT_FALSE(stale.client.status);
  EXPECT_TRUE(stale.client.status.error().text().starts_with("server rejected ECH")) << stale.client.status.error().text();
  auto fresh = connect(newList);
  EXPECT_TRUE(fresh.client.status) << tls::testing::textOf(fresh.client.status);

  for (auto& a : held) a.release();
  pump();
}

}  // namespace
}  // namespace marlevo::config::testing
