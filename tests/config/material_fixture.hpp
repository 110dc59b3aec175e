// TLS and ECH material on disk for the live-state tests: a private profile
// directory, certificates of any shape, ECH keys, and server profiles that
// name them.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "config/material.hpp"
#include "core/files.hpp"
#include "profile/profile.hpp"
#include "tls/cert.hpp"

namespace marlevo::config::testing {

using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/marlevo-live-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string sub(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline void writePrivate(const std::string& path, const std::string& data) {
  auto s = atomicReplace(path, data, 0600);
  ASSERT_TRUE(s) << s.error().text();
}

// A distinct lower-case version-4 UUID per n.
inline std::string uuid(unsigned n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012x", n, n);
  return buf;
}

inline IPAddr ip(std::string_view s) { return *IPAddr::parse(s); }

// A self-signed P-256 certificate of any shape, for the shapes the
// generators never make: several names, no names, another usage.
struct CertShape {
  std::string commonName = "exit.example";
  std::vector<std::string> dns = {};
  std::vector<std::string> ips = {};
  bool serverAuth = true;
  std::chrono::system_clock::duration notBefore = -5min;  // relative to now
  std::chrono::system_clock::duration notAfter = 24h * 365;
};

inline tls::CertifiedKey shapedCert(const CertShape& shape) {
  auto key = tls::PrivateKey::generateP256();
  EXPECT_TRUE(key);
  bssl::UniquePtr<X509> x(X509_new());
  X509_set_version(x.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 7);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const std::uint8_t*>(shape.commonName.data()),
                             int(shape.commonName.size()), -1, 0);
  X509_set_issuer_name(x.get(), name);
  auto now = std::chrono::system_clock::now();
  bssl::UniquePtr<ASN1_TIME> nb(ASN1_TIME_set(nullptr, std::chrono::system_clock::to_time_t(now + shape.notBefore)));
  bssl::UniquePtr<ASN1_TIME> na(ASN1_TIME_set(nullptr, std::chrono::system_clock::to_time_t(now + shape.notAfter)));
  X509_set1_notBefore(x.get(), nb.get());
  X509_set1_notAfter(x.get(), na.get());
  X509_set_pubkey(x.get(), key->get());
  if (!shape.dns.empty() || !shape.ips.empty()) {
    bssl::UniquePtr<GENERAL_NAMES> names(sk_GENERAL_NAME_new_null());
    for (const std::string& d : shape.dns) {
      GENERAL_NAME* g = GENERAL_NAME_new();
      ASN1_IA5STRING* s = ASN1_IA5STRING_new();
      ASN1_STRING_set(s, d.data(), int(d.size()));
      GENERAL_NAME_set0_value(g, GEN_DNS, s);
      sk_GENERAL_NAME_push(names.get(), g);
    }
    for (const std::string& i : shape.ips) {
      IPAddr a = ip(i);
      GENERAL_NAME* g = GENERAL_NAME_new();
      ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
      ASN1_OCTET_STRING_set(os, a.data(), int(a.size()));
      GENERAL_NAME_set0_value(g, GEN_IPADD, os);
      sk_GENERAL_NAME_push(names.get(), g);
    }
    X509_add1_ext_i2d(x.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT);
  }
  bssl::UniquePtr<EXTENDED_KEY_USAGE> eku(sk_ASN1_OBJECT_new_null());
  sk_ASN1_OBJECT_push(eku.get(), OBJ_nid2obj(shape.serverAuth ? NID_server_auth : NID_client_auth));
  X509_add1_ext_i2d(x.get(), NID_ext_key_usage, eku.get(), 0, X509V3_ADD_DEFAULT);
  EXPECT_GT(X509_sign(x.get(), key->get(), EVP_sha256()), 0);
  tls::CertifiedKey out;
  out.chain.emplace_back(std::move(x));
  out.key = std::move(*key);
  return out;
}

// A certificate from the provisioning generator for `host`.
inline tls::CertifiedKey generated(const std::string& host) {
  auto pem = certificate(host);
  EXPECT_TRUE(pem) << pem.error().text();
  auto ck = tls::parseCertifiedKey(pem->certificate, pem->key);
  EXPECT_TRUE(ck) << ck.error().text();
  return *ck;
}

// Writes the chain to `<base>.pem` and the key to `<base>-key.pem`.
inline void writePair(const TempDir& dir, const std::string& base, const tls::CertifiedKey& ck) {
  std::string chain;
  for (const tls::Certificate& c : ck.chain) chain += c.pem();
  writePrivate(dir.sub(base + ".pem"), chain);
  writePrivate(dir.sub(base + "-key.pem"), ck.key.pem());
}

inline profile::ECHKey echKey(const std::string& publicName, std::optional<SystemTime> retireAt = std::nullopt) {
  auto e = newECH(publicName);
  EXPECT_TRUE(e) << e.error().text();
  return {e->ech.config, e->ech.privateKey, retireAt};
}

inline Bytes configList(const profile::ECHKey& k) {
  Bytes out(2 + k.config.size());
  out[0] = std::uint8_t(k.config.size() >> 8);
  out[1] = std::uint8_t(k.config.size());
  std::copy(k.config.begin(), k.config.end(), out.begin() + 2);
  return out;
}

inline profile::Peer peer(std::string id, std::string token, std::vector<std::string> addrs = {}) {
  profile::Peer p;
  p.id = std::move(id);
  p.token = std::move(token);
  for (const std::string& a : addrs) p.addresses.push_back(ip(a));
  return p;
}

// A static exit with one peer, its chain in server.pem / server-key.pem.
inline profile::Server baseServer() {
  profile::Server s;
  s.device = {"mlv0", 1400};
  s.listen = "127.0.0.1:8443";
  s.certFile = "server.pem";
  s.keyFile = "server-key.pem";
  s.peers = {peer("alice", uuid(1), {"10.77.0.2"})};
  return s;
}

// ECH with the public chain in public.pem / public-key.pem.
inline profile::ECH echOf(const profile::ECHKey& current, std::vector<profile::ECHKey> previous = {}) {
  profile::ECH e;
  e.config = current.config;
  e.privateKey = current.privateKey;
  e.previousKeys = std::move(previous);
  e.outerCertFile = "public.pem";
  e.outerKeyFile = "public-key.pem";
  return e;
}

}  // namespace marlevo::config::testing
