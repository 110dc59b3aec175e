#include "config/tlsmaterial.hpp"

#include <functional>

#include <openssl/hpke.h>

#include "material_fixture.hpp"
#include "tls/ech.hpp"

namespace marlevo::config::testing {
namespace {

class TLSMaterial : public ::testing::Test {
 protected:
  void SetUp() override {
    writePair(dir, "server", generated("exit.example"));
    writePair(dir, "public", generated("public.example"));
  }
  std::string path() const { return dir.sub("server.json"); }

  TempDir dir;
  FakeClock clock{std::chrono::system_clock::now()};
};

TEST_F(TLSMaterial, WithoutECHOneCertificateAndNoKeys) {
  profile::Server s = baseServer();
  auto cfg = TLSConfig(s, path(), clock);
  ASSERT_TRUE(cfg) << cfg.error().text();
  ASSERT_EQ((*cfg)->certificates().size(), 1u);
  EXPECT_EQ((*cfg)->certificates()[0].leaf().dnsNames(), std::vector<std::string>{"exit.example"});
  EXPECT_TRUE((*cfg)->echKeys().empty());

  // Names are taken against the profile's directory; absolute ones as they are.
  s.certFile = dir.sub("server.pem");
  s.keyFile = dir.sub("server-key.pem");
  EXPECT_TRUE(TLSConfig(s, "/nonexistent/server.json", clock));
  s.certFile = "server.pem";
  auto missing = TLSConfig(s, "/nonexistent/server.json", clock);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open /nonexistent/server.pem: No such file or directory");
  s.keyFile = "public-key.pem";
  auto mismatch = TLSConfig(s, path(), clock);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().text(), "private key does not match certificate");
}

// The X25519 public key of an ECH private key.
Bytes publicKeyOf(const Bytes& priv) {
  bssl::ScopedEVP_HPKE_KEY k;
  EXPECT_TRUE(EVP_HPKE_KEY_init(k.get(), EVP_hpke_x25519_hkdf_sha256(), priv.data(), priv.size()));
  Bytes pub(EVP_HPKE_MAX_PUBLIC_KEY_LENGTH);
  std::size_t n = 0;
  EVP_HPKE_KEY_public_key(k.get(), pub.data(), &n, pub.size());
  pub.resize(n);
  return pub;
}

TEST_F(TLSMaterial, ECHKeyList) {
  const profile::ECHKey k0 = echKey("public.example"), k1 = echKey("public.example"), k2 = echKey("public.example"),
                        k3 = echKey("public.example"), k4 = echKey("public.example");
  const SystemTime later = clock.now() + 1h;
  profile::ECHKey swapped = k1;
  swapped.privateKey = k2.privateKey;
  // The same private key under another configuration ID.
  profile::ECHKey rekeyed = k0;
  rekeyed.config = *tls::marshalEchConfig(std::uint8_t(k0.config[4] + 1), publicKeyOf(k0.privateKey), "public.example");
  profile::ECHKey lengthOff = k1;
  lengthOff.config[3] ^= 1;
  profile::ECHKey truncated = k1;
  truncated.config.resize(3);
  profile::ECHKey noKey = k1;
  noKey.privateKey.clear();
  profile::ECHKey flipped = k1;
  flipped.config[10] ^= 0x40;  // inside the public key

  struct Case {
    const char* name;
    profile::ECH ech;
    std::string want;  // empty: loads
    std::function<void(profile::Server&)> change = {};
  };
  const std::vector<Case> cases = {
      {"current only", echOf(k0), ""},
      {"three previous keys", echOf(k0, {k1, {k2.config, k2.privateKey, later}, k3}), ""},
      {"four previous keys", echOf(k0, {k1, k2, k3, k4}), "at most three retiring ECH keys are supported"},
      {"zero retire_at", echOf(k0, {{k1.config, k1.privateKey, SystemTime{}}}), "invalid ECH retirement time"},
      {"swapped private key", echOf(swapped), "invalid ECH configuration or private key"},
      {"swapped previous key", echOf(k0, {swapped}), "invalid ECH configuration or private key"},
      {"length field off", echOf(lengthOff), "invalid ECH configuration or private key"},
      {"truncated", echOf(truncated), "invalid ECH configuration or private key"},
      {"no private key", echOf(noKey), "invalid ECH configuration or private key"},
      {"public key altered", echOf(flipped), "invalid ECH configuration or private key"},
      {"previous equals current", echOf(k0, {k0}), "duplicate ECH configuration"},
      {"previous shares the private key", echOf(k0, {rekeyed}), "duplicate ECH configuration"},
      {"name not on the public certificate", echOf(k0, {echKey("other.example")}),
       "ECH public name is absent from the public certificate"},
      {"public chain missing", echOf(k0), "open " + dir.sub("gone.pem") + ": No such file or directory",
       [this](profile::Server& s) { s.ech->outerCertFile = dir.sub("gone.pem"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    profile::Server s = baseServer();
    s.ech = c.ech;
    if (c.change) c.change(s);
    auto cfg = loadTLSConfig(s, path(), clock);
    if (!c.want.empty()) {
      ASSERT_FALSE(cfg);
      EXPECT_EQ(cfg.error().text(), c.want);
      continue;
    }
    ASSERT_TRUE(cfg) << cfg.error().text();
    // Public first, so the outer hello is answered for the public name.
    const auto& certs = (*cfg)->certificates();
    ASSERT_EQ(certs.size(), 2u);
    EXPECT_TRUE(certs[0].leaf().matchesHost("public.example"));
    EXPECT_TRUE(certs[1].leaf().matchesHost("exit.example"));
    const auto& keys = (*cfg)->echKeys();
    ASSERT_EQ(keys.size(), 1 + c.ech.previousKeys.size());
    EXPECT_EQ(keys[0].config, k0.config);
    EXPECT_FALSE(keys[0].retireAt);
    for (std::size_t i = 0; i < c.ech.previousKeys.size(); ++i) {
      EXPECT_EQ(keys[i + 1].config, c.ech.previousKeys[i].config);
      EXPECT_EQ(keys[i + 1].retireAt, c.ech.previousKeys[i].retireAt);
    }
  }
}

TEST_F(TLSMaterial, PublicNameFollowsHostNameRules) {
  writePair(dir, "public", shapedCert({.commonName = "cdn", .dns = {"*.cdn.example"}}));
  struct Case {
    const char* name;
    bool covered;
  };
  for (const Case& c : {Case{"edge.cdn.example", true}, Case{"cdn.example", false}, Case{"a.b.cdn.example", false}}) {
    SCOPED_TRACE(c.name);
    profile::Server s = baseServer();
    s.ech = echOf(echKey(c.name));
    auto cfg = loadTLSConfig(s, path(), clock);
    EXPECT_EQ(bool(cfg), c.covered);
  }
}

TEST_F(TLSMaterial, PublicNameProvesTheKey) {
  profile::ECHKey k = echKey("public.example");
  auto name = publicName(k);
  ASSERT_TRUE(name) << name.error().text();
  EXPECT_EQ(*name, "public.example");

  // A configuration whose key pair does not match, one with a KEM the server
  // does not support, and one no client would use fail the same way.
  profile::ECHKey other = echKey("public.example");
  profile::ECHKey swapped{k.config, other.privateKey, std::nullopt};
  profile::ECHKey badKEM = k;
  badKEM.config[5] = 0x00;
  badKEM.config[6] = 0x10;  // DHKEM(P-256)
  // Clients never offer ECH for an IP literal as public name.
  profile::ECHKey ipName = echKey("192.0.2.1");
  for (const profile::ECHKey* bad : {&swapped, &badKEM, &ipName}) {
    auto r = publicName(*bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), errs::invalidECHKey()));
  }
}

TEST_F(TLSMaterial, ChainChecks) {
  auto ca = tls::makeCertificate({"Marlevo Test CA", clock.now() - 1h, clock.now() + 24h, nullptr, true});
  ASSERT_TRUE(ca);
  auto leaf = tls::makeCertificate({"exit.example", clock.now() - 1h, clock.now() + 24h, &*ca});
  ASSERT_TRUE(leaf);
  tls::CertifiedKey wrongOrder{{leaf->chain[1], leaf->chain[0]}, ca->key};

  struct Case {
    const char* name;
    tls::CertifiedKey server;
    std::string want;  // empty: passes; "certificate": any verification failure
    bool onPublic = false;
  };
  const std::vector<Case> cases = {
      {"generated", generated("exit.example"), ""},
      {"generated for an IP", generated("192.0.2.10"), ""},
      {"issued by a CA, in order", *leaf, ""},
      {"expired", shapedCert({.dns = {"exit.example"}, .notBefore = -48h, .notAfter = -1h}),
       "certificate verification failed: certificate has expired"},
      {"not yet valid", shapedCert({.dns = {"exit.example"}, .notBefore = 1h, .notAfter = 48h}),
       "certificate verification failed: certificate is not yet valid"},
      {"common name only", shapedCert({}), "server certificate needs a DNS or IP subject alternative name"},
      {"client usage only", shapedCert({.dns = {"exit.example"}, .serverAuth = false}),
       "certificate verification failed: unsupported certificate purpose"},
      {"chain in the wrong order", wrongOrder, "certificate"},
      {"expired public certificate",
       shapedCert({.commonName = "public.example", .dns = {"public.example"}, .notBefore = -48h, .notAfter = -1h}),
       "certificate verification failed: certificate has expired", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writePair(dir, "server", generated("exit.example"));
    writePair(dir, "public", generated("public.example"));
    writePair(dir, c.onPublic ? "public" : "server", c.server);
    profile::Server s = baseServer();
    if (c.onPublic) s.ech = echOf(echKey("public.example"));
    // Staged material is loaded without the chain checks.
    if (!c.onPublic) {
      auto staged = loadTLSConfig(s, path(), clock);
      ASSERT_TRUE(staged) << staged.error().text();
    }
    auto cfg = TLSConfig(s, path(), clock);
    if (c.want.empty()) {
      EXPECT_TRUE(cfg) << cfg.error().text();
    } else if (c.want == "certificate") {
      ASSERT_FALSE(cfg);
      EXPECT_TRUE(is(cfg.error(), tls::errs::certificate())) << cfg.error().text();
    } else {
      ASSERT_FALSE(cfg);
      EXPECT_EQ(cfg.error().text(), c.want);
    }
  }
}

TEST_F(TLSMaterial, RetiredKeysAreNotOffered) {
  const profile::ECHKey current = echKey("public.example"), soon = echKey("public.example"),
                        past = echKey("public.example");
  profile::Server s = baseServer();
  s.ech = echOf(current, {{soon.config, soon.privateKey, clock.now() + 1h},
                          {past.config, past.privateKey, clock.now() - 1s}});
  // Retired keys still load: they stay in the profile until a rotation.
  auto cfg = TLSConfig(s, path(), clock);
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ((*cfg)->echKeys().size(), 3u);
  const Bytes both[] = {current.config, soon.config};
  EXPECT_EQ((*cfg)->echConfigList(), tls::echConfigList(both));
  clock.advance(1h);
  const Bytes one[] = {current.config};
  EXPECT_EQ((*cfg)->echConfigList(), tls::echConfigList(one));
}

}  // namespace
}  // namespace marlevo::config::testing
