// X.509 material: certificates, private keys, trust roots, chain and host-name
// checks, and certificate generation. Values are reference counted and
// immutable once built, so they can be shared by every handshake.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/base.h>

#include "core/encoding.hpp"
#include "core/error.hpp"
#include "core/netaddr.hpp"
#include "tls/crypto.hpp"

namespace marlevo::tls {

using SystemTime = std::chrono::system_clock::time_point;

class Certificate {
 public:
  Certificate() = default;
  // Takes one reference of `x509`.
  explicit Certificate(bssl::UniquePtr<X509> x509);
  // Exactly one DER certificate, nothing after it.
  static Result<Certificate> fromDER(std::span<const std::uint8_t> der);

  explicit operator bool() const { return x509_ != nullptr; }
  X509* get() const { return x509_.get(); }

  Bytes der() const;
  std::string pem() const;
  std::string commonName() const;
  std::vector<std::string> dnsNames() const;
  std::vector<IPAddr> ipAddresses() const;
  SystemTime notBefore() const;
  SystemTime notAfter() const;
  // SHA-256 of the DER encoding.
  Digest fingerprint() const;
  // Standard host-name rules: an IP literal must be an IP subject alternative
  // name; a DNS name must match a DNS name, with a wildcard only as the whole
  // leftmost label. The subject common name never counts.
  bool matchesHost(std::string_view host) const;
  // Issued by itself: the issuer equals the subject and the signature
  // verifies with the certificate's own public key.
  bool selfSigned() const;

 private:
  std::shared_ptr<X509> x509_;
};

class PrivateKey {
 public:
  PrivateKey() = default;
  explicit PrivateKey(bssl::UniquePtr<EVP_PKEY> key);
  static Result<PrivateKey> generateP256();

  explicit operator bool() const { return key_ != nullptr; }
  EVP_PKEY* get() const { return key_.get(); }
  // "PRIVATE KEY" block (PKCS #8).
  std::string pem() const;

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

// A certificate chain (leaf first) with the leaf's private key.
struct CertifiedKey {
  std::vector<Certificate> chain;
  PrivateKey key;
  const Certificate& leaf() const { return chain.front(); }
};

// Every "CERTIFICATE" block of `pem`, in order; other blocks are skipped.
// Errors: "no certificate in PEM data", "invalid certificate: ...".
Result<std::vector<Certificate>> parseCertificates(std::string_view pem);
// The first private-key block: "PRIVATE KEY" (PKCS #8), "EC PRIVATE KEY" or
// "RSA PRIVATE KEY". Errors: "no private key in PEM data", "invalid private key".
Result<PrivateKey> parsePrivateKey(std::string_view pem);
// Both of the above, and the key must belong to the leaf:
// "private key does not match certificate".
Result<CertifiedKey> parseCertifiedKey(std::string_view chainPem, std::string_view keyPem);

// A set of trust anchors. Every certificate in it is an anchor by itself,
// also one that is not self-signed.
class Roots {
 public:
  Roots() = default;
  static Result<Roots> fromPem(std::string_view pem);
  static Roots fromCertificates(std::span<const Certificate> certs);
  // The system bundle (/etc/ssl/certs/ca-certificates.crt), read once.
  static Result<Roots> system();

  X509_STORE* get() const { return store_.get(); }
  std::size_t size() const { return count_; }

 private:
  std::shared_ptr<X509_STORE> store_;
  std::size_t count_ = 0;
};

// Verifies `leaf` up to one of `roots` through `intermediates` at `when` for
// server authentication, and for `host` unless it is empty.
// Errors wrap errs::certificate() (see tls/errors.hpp).
Status verifyCertificate(const Certificate& leaf, std::span<const Certificate> intermediates, const Roots& roots,
                         std::string_view host, SystemTime when);

// The longest common name X.509 allows.
inline constexpr std::size_t kMaxCommonName = 64;

// A new ECDSA P-256 certificate for `host` (an IP literal goes into the IP
// names, anything else into the DNS names; the common name is the host when
// it fits kMaxCommonName, else the subject is empty),
// with a random 128-bit serial number and server-authentication usage.
// Self-signed unless `issuer` is given; `ca` makes a certificate authority.
struct CertificateRequest {
  std::string host = {};
  SystemTime notBefore = {};
  SystemTime notAfter = {};
  const CertifiedKey* issuer = nullptr;
  bool ca = false;
};
Result<CertifiedKey> makeCertificate(const CertificateRequest& req);

}  // namespace marlevo::tls
