// Certificates, keys, chains, names and the hash functions.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "fixture.hpp"

namespace marlevo::tls::testing {
namespace {

std::string ecPem(const PrivateKey& k) {
  bssl::UniquePtr<BIO> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_ECPrivateKey(bio.get(), EVP_PKEY_get0_EC_KEY(k.get()), nullptr, nullptr, 0, nullptr, nullptr);
  const std::uint8_t* p;
  std::size_t n;
  BIO_mem_contents(bio.get(), &p, &n);
  return std::string(reinterpret_cast<const char*>(p), n);
}

TEST(Pem, ChainsAndKeysRoundTrip) {
  auto ca = cert("ca.example", nullptr, true);
  auto leaf = cert("exit.example", &ca);
  std::string chainPem = leaf.chain[0].pem() + "junk between blocks\n" + ca.chain[0].pem();
  auto chain = parseCertificates(chainPem);
  ASSERT_TRUE(chain) << chain.error().text();
  ASSERT_EQ(chain->size(), 2u);
  EXPECT_EQ((*chain)[0].fingerprint(), leaf.leaf().fingerprint());
  EXPECT_EQ((*chain)[1].fingerprint(), ca.leaf().fingerprint());

  // PKCS #8 and SEC 1 keys; other blocks before the key are skipped.
  for (const std::string& keyPem : {leaf.key.pem(), ecPem(leaf.key), ca.chain[0].pem() + leaf.key.pem()}) {
    auto ck = parseCertifiedKey(chainPem, keyPem);
    ASSERT_TRUE(ck) << ck.error().text();
    EXPECT_EQ(ck->chain.size(), 2u);
  }
  auto mismatch = parseCertifiedKey(chainPem, ca.key.pem());
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().text(), "private key does not match certificate");
}

TEST(Pem, BadInputIsRefusedWithItsReason) {
  std::string good = cert("a.example").chain[0].pem();
  std::string b64 = good.substr(good.find('\n') + 1, 40);
  struct Case {
    std::string pem;
    std::string certErr;
    std::string keyErr;
  };
  const Case cases[] = {
      {"", "no certificate in PEM data", "no private key in PEM data"},
      {"hello", "no certificate in PEM data", "no private key in PEM data"},
      {"-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n", "invalid PEM data", "invalid PEM data"},
      {"-----BEGIN CERTIFICATE-----\n" + b64 + "\n-----END CERTIFICATE-----\n", "invalid certificate: malformed DER",
       "no private key in PEM data"},
      {"-----BEGIN PRIVATE KEY-----\n" + b64 + "\n-----END PRIVATE KEY-----\n", "no certificate in PEM data",
       "invalid private key"},
      {"-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n", "no certificate in PEM data",
       "invalid private key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pem);
    auto certs = parseCertificates(c.pem);
    ASSERT_FALSE(certs);
    EXPECT_EQ(certs.error().text(), c.certErr);
    auto key = parsePrivateKey(c.pem);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().text(), c.keyErr);
  }
  Bytes der = cert("a.example").leaf().der();
  der.push_back(0);
  EXPECT_EQ(Certificate::fromDER(der).error().text(), "invalid certificate: trailing data");
}

TEST(Certificate, GeneratedFieldsAndNames) {
  auto dns = cert("exit.example");
  EXPECT_EQ(dns.leaf().commonName(), "exit.example");
  EXPECT_EQ(dns.leaf().dnsNames(), std::vector<std::string>{"exit.example"});
  EXPECT_TRUE(dns.leaf().ipAddresses().empty());
  auto ip = cert("2001:db8::1");
  EXPECT_EQ(ip.leaf().commonName(), "2001:db8::1");
  EXPECT_TRUE(ip.leaf().dnsNames().empty());
  ASSERT_EQ(ip.leaf().ipAddresses().size(), 1u);
  EXPECT_EQ(ip.leaf().ipAddresses()[0].toString(), "2001:db8::1");

  X509* x = dns.leaf().get();
  EXPECT_EQ(X509_get_version(x), X509_VERSION_3);
  EXPECT_EQ(X509_get_extended_key_usage(x), static_cast<std::uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(X509_get_key_usage(x), UINT32_MAX);  // none given
  EXPECT_LT(X509_check_ca(x), 1);
  EXPECT_EQ(X509_check_ca(cert("ca.example", nullptr, true).leaf().get()), 1);
  auto span = dns.leaf().notAfter() - dns.leaf().notBefore();
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(span).count(), 365 * 86400 + 300);
  EXPECT_NE(cert("exit.example").leaf().der(), dns.leaf().der());  // fresh key and serial
}

// X.509 allows at most 64 characters of common name; longer DNS names (up
// to 253) still get a certificate that verifies for them.
TEST(Certificate, NamesLongerThanACommonNameStillVerify) {
  auto label = [](char c, std::size_t n) { return std::string(n, c); };
  const std::string cases[] = {
      label('a', 60) + ".net",                                                          // 64: the common name too
      label('a', 61) + ".net",                                                          // 65
      label('a', 63) + "." + label('b', 63) + "." + label('c', 63) + "." + label('d', 61),  // 253
  };
  auto now = std::chrono::system_clock::now();
  for (const std::string& host : cases) {
    SCOPED_TRACE(host.size());
    auto c = cert(host);
    EXPECT_EQ(c.leaf().dnsNames(), std::vector<std::string>{host});
    EXPECT_EQ(c.leaf().commonName(), host.size() <= kMaxCommonName ? host : "");
    Roots roots = Roots::fromCertificates(c.chain);
    Status ok = verifyCertificate(c.leaf(), {}, roots, host, now);
    EXPECT_TRUE(ok) << ok.error().text();
    EXPECT_FALSE(verifyCertificate(c.leaf(), {}, roots, "other.example", now));
  }
}

TEST(Certificate, HostNameRules) {
  auto wild = cert("*.example.com");
  auto ip4 = cert("192.0.2.7");
  struct Case {
    const CertifiedKey* c;
    std::string host;
    bool match;
  };
  const Case cases[] = {
      {&wild, "a.example.com", true},   {&wild, "A.EXAMPLE.COM", true}, {&wild, "a.b.example.com", false},
      {&wild, "example.com", false},    {&wild, "", false},             {&ip4, "192.0.2.7", true},
      {&ip4, "192.0.2.8", false},       {&ip4, "::ffff:192.0.2.7", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.c->leaf().matchesHost(c.host), c.match) << c.host;
}

TEST(Certificate, ChainVerification) {
  auto root = cert("root.example", nullptr, true);
  auto mid = cert("mid.example", &root, true);
  auto leaf = cert("exit.example", &mid);
  ASSERT_EQ(leaf.chain.size(), 3u);
  auto roots = Roots::fromCertificates(std::vector<Certificate>{root.leaf()});
  auto now = std::chrono::system_clock::now();
  std::vector<Certificate> mids{mid.leaf()};
  struct Case {
    const char* name;
    std::vector<Certificate> intermediates;
    Roots roots;
    std::string host;
    SystemTime when;
    std::string want;
  };
  const Case cases[] = {
      {"complete", mids, roots, "exit.example", now, "ok"},
      {"no host asked", mids, roots, "", now, "ok"},
      {"intermediate as anchor", {}, Roots::fromCertificates(mids), "", now, "ok"},
      {"missing intermediate", {}, roots, "", now,
       "certificate verification failed: unable to get local issuer certificate"},
      {"wrong host", mids, roots, "mid.example", now,
       "certificate verification failed: certificate is not valid for \"mid.example\""},
      {"later than a year", mids, roots, "", now + std::chrono::hours(24 * 400),
       "certificate verification failed: certificate has expired"},
      {"before", mids, roots, "", now - 1h, "certificate verification failed: certificate is not yet valid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = verifyCertificate(leaf.leaf(), c.intermediates, c.roots, c.host, c.when);
    EXPECT_EQ(textOf(s), c.want);
    if (!s) {
      EXPECT_TRUE(is(s.error(), errs::certificate()));
    }
  }
}

TEST(Roots, SystemBundleLoads) {
  auto sys = Roots::system();
  ASSERT_TRUE(sys) << sys.error().text();
  EXPECT_GT(sys->size(), 10u);
  auto one = Roots::fromPem(cert("a.example").leaf().pem());
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  EXPECT_EQ(Roots::fromPem("").error().text(), "no certificate in PEM data");
}

TEST(Crypto, KnownAnswers) {
  EXPECT_EQ(hexEncode(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hexEncode(hmacSHA256(asBytes("Jefe"), asBytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hexEncode(hmacSHA256({}, {})), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  EXPECT_TRUE(constantTimeEqual(asBytes("abc"), asBytes("abc")));
  EXPECT_FALSE(constantTimeEqual(asBytes("abc"), asBytes("abd")));
  EXPECT_FALSE(constantTimeEqual(asBytes("abc"), asBytes("ab")));
}

}  // namespace
}  // namespace marlevo::tls::testing
