#include "config/tlsmaterial.hpp"

#include <algorithm>

#include "core/files.hpp"
#include "core/random.hpp"
#include "tls/cert.hpp"
#include "tls/ech.hpp"

namespace marlevo::config {

namespace errs {
MARLEVO_SENTINEL(invalidECHKeyE, "invalid ECH configuration or private key")
MARLEVO_SENTINEL(tooManyRetiringKeysE, "at most three retiring ECH keys are supported")
MARLEVO_SENTINEL(invalidRetireAtE, "invalid ECH retirement time")
MARLEVO_SENTINEL(publicNameNotCoveredE, "ECH public name is absent from the public certificate")
MARLEVO_SENTINEL(duplicateECHE, "duplicate ECH configuration")
MARLEVO_SENTINEL(noSubjectAltNameE, "server certificate needs a DNS or IP subject alternative name")
const Error& invalidECHKey() { return invalidECHKeyE(); }
const Error& tooManyRetiringKeys() { return tooManyRetiringKeysE(); }
const Error& invalidRetireAt() { return invalidRetireAtE(); }
const Error& publicNameNotCovered() { return publicNameNotCoveredE(); }
const Error& duplicateECH() { return duplicateECHE(); }
const Error& noSubjectAltName() { return noSubjectAltNameE(); }
}  // namespace errs

namespace {

using namespace std::chrono_literals;

// The local proof of a key must finish within this bound to count.
constexpr std::chrono::seconds kECHCheckTimeout{3};
// 16 random bytes give 26 base32 characters: 130 bits.
constexpr std::size_t kInnerNameBytes = 16;

MARLEVO_SENTINEL(checkComplete, "local ECH check complete")

Result<tls::CertifiedKey> loadPair(const std::string& profilePath, const std::string& certFile,
                                   const std::string& keyFile) {
  auto chain = readFile(profile::Relative(profilePath, certFile));
  if (!chain) return fail(chain.error());
  auto key = readFile(profile::Relative(profilePath, keyFile));
  if (!key) return fail(key.error());
  return tls::parseCertifiedKey(*chain, *key);
}

// Lower-case base32 (RFC 4648 alphabet) without padding.
std::string base32Lower(std::span<const std::uint8_t> data) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  out.reserve((data.size() * 8 + 4) / 5);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::uint8_t b : data) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kAlphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

// The proof server needs a certificate to be configured, but the handshake
// ends before any certificate is chosen; one throwaway serves every check.
const Result<tls::CertifiedKey>& probeCertificate() {
  static const Result<tls::CertifiedKey> key = [] {
    auto now = std::chrono::system_clock::now();
    return tls::makeCertificate({"ech-check.invalid", now - 5min, now + 24h * 365});
  }();
  return key;
}

// True when a server holding only `key` decrypts an ECH offer made with its
// configuration: its hello check then sees the random inner name.
bool proveKey(const profile::ECHKey& key) {
  const auto& probe = probeCertificate();
  if (!probe) return false;
  Bytes random(kInnerNameBytes);
  if (!randomBytes(random)) return false;
  const std::string inner = base32Lower(random) + ".invalid";

  auto server = tls::ServerConfig::make({
      .certificates = {*probe},
      .echKeys = {tls::EchKey{key.config, key.privateKey, true, std::nullopt}},
      .onClientHello = [inner](const tls::ClientHello& hello) -> Status {
        if (hello.echAccepted && hello.serverName == inner) return fail(checkComplete());
        return fail(errs::invalidECHKey());
      },
  });
  if (!server) return false;
  auto serverCtx = tls::ServerContext::make([cfg = *server] { return cfg; }, {});
  auto clientCtx = tls::ClientContext::make(
      {.roots = tls::Roots::fromCertificates(std::span(&probe->leaf(), 1)), .alpn = {}, .requireALPN = false});
  if (!serverCtx || !clientCtx) return false;
  auto serverSSL = serverCtx->newSession();
  const Bytes configs[] = {key.config};
  auto clientSSL = clientCtx->newSession(inner, tls::echConfigList(configs));
  if (!serverSSL || !clientSSL) return false;

  // Both ends run on this thread over a memory pipe and stop as soon as
  // neither can move, so the pair cannot stall; the bound still applies.
  auto start = std::chrono::steady_clock::now();
  tls::PairResult r = tls::handshakeInMemory(clientSSL->get(), serverSSL->get());
  if (std::chrono::steady_clock::now() - start > kECHCheckTimeout) return false;
  return !r.server && is(r.server.error(), checkComplete());
}

}  // namespace

Result<std::string> publicName(const profile::ECHKey& key) {
  const Bytes& c = key.config;
  if (c.size() < 4 || c.size() > 65535 || ((std::size_t(c[2]) << 8) | c[3]) != c.size() - 4 ||
      key.privateKey.empty()) {
    return fail(errs::invalidECHKey());
  }
  if (!proveKey(key)) return fail(errs::invalidECHKey());
  // The client sent the configuration's public name as the outer name; the
  // proof shows the configuration is sound, so read it from there.
  auto name = tls::echConfigPublicName(c);
  if (!name) return fail(errs::invalidECHKey());
  return *name;
}

Result<ServerTLS> loadTLSConfig(const profile::Server& server, const std::string& profilePath, const Clock& clock) {
  auto own = loadPair(profilePath, server.certFile, server.keyFile);
  if (!own) return fail(own.error());
  tls::ServerConfig::Options options{.certificates = {}, .echKeys = {}, .onClientHello = {}, .clock = &clock};
  if (!server.ech) {
    options.certificates.push_back(std::move(*own));
    return tls::ServerConfig::make(std::move(options));
  }

  const profile::ECH& ech = *server.ech;
  auto pub = loadPair(profilePath, ech.outerCertFile, ech.outerKeyFile);
  if (!pub) return fail(pub.error());
  if (ech.previousKeys.size() > kMaxRetiringECHKeys) return fail(errs::tooManyRetiringKeys());

  std::vector<profile::ECHKey> keys;
  keys.reserve(1 + ech.previousKeys.size());
  keys.push_back({ech.config, ech.privateKey, std::nullopt});
  keys.insert(keys.end(), ech.previousKeys.begin(), ech.previousKeys.end());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const profile::ECHKey& k = keys[i];
    if (k.retireAt && *k.retireAt == SystemTime{}) return fail(errs::invalidRetireAt());
    auto name = publicName(k);
    if (!name) return fail(name.error());
    if (!pub->leaf().matchesHost(*name)) return fail(errs::publicNameNotCovered());
    for (std::size_t j = 0; j < i; ++j) {
      if (keys[j].config == k.config || keys[j].privateKey == k.privateKey) return fail(errs::duplicateECH());
    }
    // BoringSSL refuses a key set without a retry configuration, so the
    // current key, which never retires, is the one marked.
    options.echKeys.push_back(tls::EchKey{k.config, k.privateKey, i == 0, k.retireAt});
  }
  options.certificates.push_back(std::move(*pub));
  options.certificates.push_back(std::move(*own));
  return tls::ServerConfig::make(std::move(options));
}

Result<ServerTLS> TLSConfig(const profile::Server& server, const std::string& profilePath, const Clock& clock) {
  auto cfg = loadTLSConfig(server, profilePath, clock);
  if (!cfg) return cfg;
  const SystemTime now = clock.now();
  for (const tls::CertifiedKey& ck : (*cfg)->certificates()) {
    // The chain's own last certificate is its only root: a self-signed leaf
    // anchors itself, a leaf with intermediates must lead up to the last.
    tls::Roots root = tls::Roots::fromCertificates(std::span(&ck.chain.back(), 1));
    std::span<const tls::Certificate> intermediates(ck.chain.begin() + 1, ck.chain.end());
    if (auto s = tls::verifyCertificate(ck.leaf(), intermediates, root, "", now); !s) return fail(s.error());
    if (ck.leaf().dnsNames().empty() && ck.leaf().ipAddresses().empty()) return fail(errs::noSubjectAltName());
  }
  return cfg;
}

}  // namespace marlevo::config
