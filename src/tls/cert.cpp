#include "tls/cert.hpp"

#include <arpa/inet.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/bytestring.h>
#include <openssl/ec.h>
#include <openssl/ec_key.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/mem.h>
#include <openssl/obj.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "tls/errors.hpp"
#include "tls/internal.hpp"

namespace marlevo::tls {

namespace {

constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

// Host names are checked by the standard rules: the common name never counts
// and a wildcard stands only for a whole leftmost label.
constexpr unsigned kHostFlags = X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS;

struct PemBlock {
  std::string name;
  Bytes data;
};

// Every PEM block of `text`, in order.
Result<std::vector<PemBlock>> pemBlocks(std::string_view text) {
  std::vector<PemBlock> out;
  if (text.size() > INT32_MAX) return fail("invalid PEM data");
  bssl::UniquePtr<BIO> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return fail("out of memory");
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    std::uint8_t* data = nullptr;
    long len = 0;
    ERR_clear_error();
    if (!PEM_read_bio(bio.get(), &name, &header, &data, &len)) {
      std::uint32_t e = ERR_peek_last_error();
      ERR_clear_error();
      if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) break;
      return fail("invalid PEM data");
    }
    out.push_back(PemBlock{name, Bytes(data, data + len)});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  return out;
}

std::string bioText(BIO* bio) {
  const std::uint8_t* p = nullptr;
  std::size_t n = 0;
  BIO_mem_contents(bio, &p, &n);
  return std::string(reinterpret_cast<const char*>(p), n);
}

SystemTime fromASN1(const ASN1_TIME* t) {
  bssl::UniquePtr<ASN1_TIME> epoch(ASN1_TIME_set(nullptr, 0));
  int days = 0, secs = 0;
  if (!t || !epoch || !ASN1_TIME_diff(&days, &secs, epoch.get(), t)) return {};
  return SystemTime(std::chrono::seconds(std::int64_t{days} * 86400 + secs));
}

// The 4 or 16 bytes of an IP literal, or an empty result.
Bytes ipLiteral(std::string_view host) {
  std::string s(host);
  Bytes b(16);
  if (inet_pton(AF_INET, s.c_str(), b.data()) == 1) return Bytes(b.begin(), b.begin() + 4);
  if (inet_pton(AF_INET6, s.c_str(), b.data()) == 1) return b;
  return {};
}

}  // namespace

// Certificate

Certificate::Certificate(bssl::UniquePtr<X509> x509) : x509_(x509.release(), X509_free) {}

Result<Certificate> Certificate::fromDER(std::span<const std::uint8_t> der) {
  const std::uint8_t* p = der.data();
  bssl::UniquePtr<X509> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  if (!x) return fail("invalid certificate: malformed DER");
  if (p != der.data() + der.size()) return fail("invalid certificate: trailing data");
  return Certificate(std::move(x));
}

Bytes Certificate::der() const {
  std::uint8_t* buf = nullptr;
  int n = i2d_X509(x509_.get(), &buf);
  if (n <= 0) return {};
  Bytes out(buf, buf + n);
  OPENSSL_free(buf);
  return out;
}

std::string Certificate::pem() const {
  bssl::UniquePtr<BIO> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), x509_.get());
  return bioText(bio.get());
}

std::string Certificate::commonName() const {
  X509_NAME* name = X509_get_subject_name(x509_.get());
  int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (i < 0) return {};
  std::uint8_t* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
  if (n < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

std::vector<std::string> Certificate::dnsNames() const {
  std::vector<std::string> out;
  bssl::UniquePtr<GENERAL_NAMES> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x509_.get(), NID_subject_alt_name, nullptr, nullptr)));
  for (std::size_t i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names.get(), i);
    if (g->type != GEN_DNS) continue;
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                     static_cast<std::size_t>(ASN1_STRING_length(g->d.dNSName)));
  }
  return out;
}

std::vector<IPAddr> Certificate::ipAddresses() const {
  std::vector<IPAddr> out;
  bssl::UniquePtr<GENERAL_NAMES> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x509_.get(), NID_subject_alt_name, nullptr, nullptr)));
  for (std::size_t i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names.get(), i);
    if (g->type != GEN_IPADD) continue;
    const std::uint8_t* p = ASN1_STRING_get0_data(g->d.iPAddress);
    int n = ASN1_STRING_length(g->d.iPAddress);
    if (n == 4) {
      out.push_back(IPAddr::v4({p[0], p[1], p[2], p[3]}));
    } else if (n == 16) {
      std::array<std::uint8_t, 16> b;
      std::copy(p, p + 16, b.begin());
      out.push_back(IPAddr::v6(b));
    }
  }
  return out;
}

SystemTime Certificate::notBefore() const { return fromASN1(X509_get0_notBefore(x509_.get())); }
SystemTime Certificate::notAfter() const { return fromASN1(X509_get0_notAfter(x509_.get())); }

Digest Certificate::fingerprint() const { return sha256(der()); }

bool Certificate::selfSigned() const {
  X509* x = x509_.get();
  if (!x || X509_NAME_cmp(X509_get_issuer_name(x), X509_get_subject_name(x)) != 0) return false;
  bssl::UniquePtr<EVP_PKEY> key(X509_get_pubkey(x));
  bool ok = key && X509_verify(x, key.get()) == 1;
  ERR_clear_error();
  return ok;
}

bool Certificate::matchesHost(std::string_view host) const {
  if (host.empty() || !x509_) return false;
  Bytes ip = ipLiteral(host);
  if (!ip.empty()) return X509_check_ip(x509_.get(), ip.data(), ip.size(), 0) == 1;
  return X509_check_host(x509_.get(), host.data(), host.size(), kHostFlags, nullptr) == 1;
}

// PrivateKey

PrivateKey::PrivateKey(bssl::UniquePtr<EVP_PKEY> key) : key_(key.release(), EVP_PKEY_free) {}

Result<PrivateKey> PrivateKey::generateP256() {
  bssl::UniquePtr<EC_KEY> ec(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
  bssl::UniquePtr<EVP_PKEY> pkey(EVP_PKEY_new());
  if (!ec || !pkey || !EC_KEY_generate_key(ec.get()) || !EVP_PKEY_assign_EC_KEY(pkey.get(), ec.release())) {
    ERR_clear_error();
    return fail("generating an ECDSA P-256 key failed");
  }
  return PrivateKey(std::move(pkey));
}

std::string PrivateKey::pem() const {
  bssl::UniquePtr<BIO> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PKCS8PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return bioText(bio.get());
}

// Parsing

Result<std::vector<Certificate>> parseCertificates(std::string_view pem) {
  auto blocks = pemBlocks(pem);
  if (!blocks) return fail(blocks.error());
  std::vector<Certificate> out;
  for (const PemBlock& b : *blocks) {
    if (b.name != "CERTIFICATE") continue;
    auto c = Certificate::fromDER(b.data);
    if (!c) return fail(c.error());
    out.push_back(std::move(*c));
  }
  if (out.empty()) return fail("no certificate in PEM data");
  return out;
}

Result<PrivateKey> parsePrivateKey(std::string_view pem) {
  auto blocks = pemBlocks(pem);
  if (!blocks) return fail(blocks.error());
  for (const PemBlock& b : *blocks) {
    CBS cbs;
    CBS_init(&cbs, b.data.data(), b.data.size());
    bssl::UniquePtr<EVP_PKEY> key;
    if (b.name == "PRIVATE KEY") {
      key.reset(EVP_parse_private_key(&cbs));
    } else if (b.name == "EC PRIVATE KEY") {
      bssl::UniquePtr<EC_KEY> ec(EC_KEY_parse_private_key(&cbs, nullptr));
      key.reset(EVP_PKEY_new());
      if (!ec || !key || !EVP_PKEY_assign_EC_KEY(key.get(), ec.release())) key.reset();
    } else if (b.name == "RSA PRIVATE KEY") {
      bssl::UniquePtr<RSA> rsa(RSA_parse_private_key(&cbs));
      key.reset(EVP_PKEY_new());
      if (!rsa || !key || !EVP_PKEY_assign_RSA(key.get(), rsa.release())) key.reset();
    } else {
      continue;
    }
    ERR_clear_error();
    if (!key || CBS_len(&cbs) != 0) return fail("invalid private key");
    return PrivateKey(std::move(key));
  }
  return fail("no private key in PEM data");
}

Result<CertifiedKey> parseCertifiedKey(std::string_view chainPem, std::string_view keyPem) {
  auto chain = parseCertificates(chainPem);
  if (!chain) return fail(chain.error());
  auto key = parsePrivateKey(keyPem);
  if (!key) return fail(key.error());
  bool match = X509_check_private_key(chain->front().get(), key->get()) == 1;
  ERR_clear_error();
  if (!match) return fail("private key does not match certificate");
  return CertifiedKey{std::move(*chain), std::move(*key)};
}

// Roots

Result<Roots> Roots::fromPem(std::string_view pem) {
  auto certs = parseCertificates(pem);
  if (!certs) return fail(certs.error());
  return fromCertificates(*certs);
}

Roots Roots::fromCertificates(std::span<const Certificate> certs) {
  Roots r;
  r.store_ = std::shared_ptr<X509_STORE>(X509_STORE_new(), X509_STORE_free);
  // Every root is an anchor by itself, as a pinned certificate must be.
  X509_STORE_set_flags(r.store_.get(), X509_V_FLAG_PARTIAL_CHAIN);
  for (const Certificate& c : certs) {
    // A duplicate is refused by the store and changes nothing.
    if (X509_STORE_add_cert(r.store_.get(), c.get())) ++r.count_;
  }
  ERR_clear_error();
  return r;
}

Result<Roots> Roots::system() {
  static const Result<Roots> roots = []() -> Result<Roots> {
    Roots r;
    r.store_ = std::shared_ptr<X509_STORE>(X509_STORE_new(), X509_STORE_free);
    if (!X509_STORE_load_locations(r.store_.get(), kSystemBundle, nullptr)) {
      ERR_clear_error();
      return fail(std::string("cannot load system roots from ") + kSystemBundle);
    }
    r.count_ = sk_X509_OBJECT_num(X509_STORE_get0_objects(r.store_.get()));
    return r;
  }();
  return roots;
}

// Verification

int detail::verifyChain(X509_STORE_CTX* ctx) {
  X509* leaf = X509_STORE_CTX_get0_cert(ctx);
  X509_STORE* store = X509_STORE_CTX_get0_store(ctx);
  bssl::UniquePtr<STACK_OF(X509)> pinned;
  if (leaf && store) {
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (std::size_t i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
      X509* anchor = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
      if (!anchor || X509_cmp(anchor, leaf) != 0) continue;
      pinned.reset(sk_X509_new_null());
      if (!pinned || !sk_X509_push(pinned.get(), anchor)) return 0;
      X509_up_ref(anchor);  // the stack's owner drops one reference per entry
      X509_STORE_CTX_trusted_stack(ctx, pinned.get());
      break;
    }
  }
  return X509_verify_cert(ctx);
}

Status verifyCertificate(const Certificate& leaf, std::span<const Certificate> intermediates, const Roots& roots,
                         std::string_view host, SystemTime when) {
  if (!leaf || !roots.get()) return fail(certificateError(X509_V_ERR_UNSPECIFIED, host));
  bssl::UniquePtr<STACK_OF(X509)> chain(sk_X509_new_null());
  for (const Certificate& c : intermediates) {
    if (!sk_X509_push(chain.get(), c.get())) return fail("out of memory");
    X509_up_ref(c.get());
  }
  bssl::UniquePtr<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
  if (!ctx || !X509_STORE_CTX_init(ctx.get(), roots.get(), leaf.get(), chain.get()) ||
      !X509_STORE_CTX_set_default(ctx.get(), "ssl_server")) {
    ERR_clear_error();
    return fail("out of memory");
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(when));
  if (!host.empty() && !detail::setVerifyName(param, host)) return fail(certificateError(X509_V_ERR_HOSTNAME_MISMATCH, host));
  int ok = detail::verifyChain(ctx.get());
  ERR_clear_error();
  if (ok != 1) return fail(certificateError(X509_STORE_CTX_get_error(ctx.get()), host));
  // A leaf that is its own anchor counts as trusted, and the verifier then
  // skips its usage check; server authentication must still be allowed.
  ok = X509_check_purpose(leaf.get(), X509_PURPOSE_SSL_SERVER, 0);
  ERR_clear_error();
  if (ok != 1) return fail(certificateError(X509_V_ERR_INVALID_PURPOSE, host));
  return {};
}

namespace detail {

bool isIPLiteral(std::string_view host) { return !ipLiteral(host).empty(); }

bool setVerifyName(X509_VERIFY_PARAM* param, std::string_view host) {
  X509_VERIFY_PARAM_set_hostflags(param, kHostFlags);
  Bytes ip = ipLiteral(host);
  if (!ip.empty()) return X509_VERIFY_PARAM_set1_ip(param, ip.data(), ip.size()) == 1;
  // A length of zero would mean "use strlen"; this build fails on it instead.
  return X509_VERIFY_PARAM_set1_host(param, host.data(), host.size()) == 1;
}

}  // namespace detail

// Generation

namespace {

bool addExtension(X509* x, int nid, void* value, bool critical) {
  return X509_add1_ext_i2d(x, nid, value, critical ? 1 : 0, X509V3_ADD_DEFAULT) == 1;
}

// Critical when the subject is empty, as X.509 requires.
bool addNames(X509* x, std::string_view host, bool critical) {
  bssl::UniquePtr<GENERAL_NAMES> names(sk_GENERAL_NAME_new_null());
  bssl::UniquePtr<GENERAL_NAME> g(GENERAL_NAME_new());
  if (!names || !g) return false;
  Bytes ip = ipLiteral(host);
  if (!ip.empty()) {
    bssl::UniquePtr<ASN1_OCTET_STRING> os(ASN1_OCTET_STRING_new());
    if (!os || !ASN1_OCTET_STRING_set(os.get(), ip.data(), static_cast<int>(ip.size()))) return false;
    GENERAL_NAME_set0_value(g.get(), GEN_IPADD, os.release());
  } else {
    bssl::UniquePtr<ASN1_IA5STRING> s(ASN1_IA5STRING_new());
    if (!s || !ASN1_STRING_set(s.get(), host.data(), static_cast<int>(host.size()))) return false;
    GENERAL_NAME_set0_value(g.get(), GEN_DNS, s.release());
  }
  if (!sk_GENERAL_NAME_push(names.get(), g.get())) return false;
  g.release();
  return addExtension(x, NID_subject_alt_name, names.get(), critical);
}

}  // namespace

Result<CertifiedKey> makeCertificate(const CertificateRequest& req) {
  auto key = PrivateKey::generateP256();
  if (!key) return fail(key.error());
  const PrivateKey& signer = req.issuer ? req.issuer->key : *key;

  bssl::UniquePtr<X509> x(X509_new());
  bssl::UniquePtr<X509_NAME> name(X509_NAME_new());
  std::uint8_t serialBytes[16];
  RAND_bytes(serialBytes, sizeof serialBytes);
  bssl::UniquePtr<BIGNUM> serialBN(BN_bin2bn(serialBytes, sizeof serialBytes, nullptr));
  bssl::UniquePtr<ASN1_INTEGER> serial(serialBN ? BN_to_ASN1_INTEGER(serialBN.get(), nullptr) : nullptr);
  bssl::UniquePtr<ASN1_TIME> notBefore(ASN1_TIME_set(nullptr, std::chrono::system_clock::to_time_t(req.notBefore)));
  bssl::UniquePtr<ASN1_TIME> notAfter(ASN1_TIME_set(nullptr, std::chrono::system_clock::to_time_t(req.notAfter)));
  bssl::UniquePtr<EXTENDED_KEY_USAGE> eku(sk_ASN1_OBJECT_new_null());

  // X.509 caps a common name at 64 characters; a longer host lives in the
  // alternative name alone, which is what clients verify, and the subject
  // stays empty.
  const bool named = req.host.size() <= kMaxCommonName;
  bool ok = x && name && serial && notBefore && notAfter && eku && X509_set_version(x.get(), X509_VERSION_3) &&
            X509_set_serialNumber(x.get(), serial.get()) &&
            (!named || X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                                                  reinterpret_cast<const std::uint8_t*>(req.host.data()),
                                                  static_cast<int>(req.host.size()), -1, 0)) &&
            X509_set_subject_name(x.get(), name.get()) &&
            X509_set_issuer_name(x.get(), req.issuer ? X509_get_subject_name(req.issuer->leaf().get()) : name.get()) &&
            X509_set1_notBefore(x.get(), notBefore.get()) && X509_set1_notAfter(x.get(), notAfter.get()) &&
            X509_set_pubkey(x.get(), key->get()) && addNames(x.get(), req.host, !named) &&
            sk_ASN1_OBJECT_push(eku.get(), OBJ_nid2obj(NID_server_auth)) &&
            addExtension(x.get(), NID_ext_key_usage, eku.get(), false);
  if (ok && req.ca) {
    bssl::UniquePtr<BASIC_CONSTRAINTS> bc(BASIC_CONSTRAINTS_new());
    bssl::UniquePtr<ASN1_BIT_STRING> usage(ASN1_BIT_STRING_new());
    ok = bc && usage;
    if (ok) {
      bc->ca = 0xff;
      ok = ASN1_BIT_STRING_set_bit(usage.get(), 0, 1) &&  // digitalSignature
           ASN1_BIT_STRING_set_bit(usage.get(), 5, 1) &&  // keyCertSign
           addExtension(x.get(), NID_basic_constraints, bc.get(), true) &&
           addExtension(x.get(), NID_key_usage, usage.get(), true);
    }
  }
  ok = ok && X509_sign(x.get(), signer.get(), EVP_sha256()) > 0;
  ERR_clear_error();
  if (!ok) return fail("signing the certificate failed");

  CertifiedKey out;
  out.chain.emplace_back(std::move(x));
  if (req.issuer) out.chain.insert(out.chain.end(), req.issuer->chain.begin(), req.issuer->chain.end());
  out.key = std::move(*key);
  return out;
}

}  // namespace marlevo::tls
