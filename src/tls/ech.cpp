#include "tls/ech.hpp"

#include <openssl/bytestring.h>
#include <openssl/err.h>
#include <openssl/hpke.h>
#include <openssl/mem.h>
#include <openssl/ssl.h>

#include "tls/internal.hpp"

namespace marlevo::tls {

namespace {

constexpr std::uint16_t kEchVersion = 0xfe0d;
constexpr std::uint16_t kKemX25519 = 0x0020;
constexpr std::uint16_t kKdfSHA256 = 0x0001;
constexpr std::uint16_t kAeadAES128GCM = 0x0001;
constexpr std::size_t kX25519KeyLen = 32;

Error invalidConfig() { return Error::make("invalid ECH configuration"); }

}  // namespace

Result<Bytes> marshalEchConfig(std::uint8_t configID, std::span<const std::uint8_t> publicKey,
                               std::string_view publicName) {
  if (publicKey.size() != kX25519KeyLen) return fail("ECH public key must be 32 bytes");
  if (publicName.empty() || publicName.size() > 255) return fail("ECH public name must be 1 to 255 bytes");
  bssl::ScopedCBB cbb;
  CBB contents, child;
  std::uint8_t* out = nullptr;
  std::size_t len = 0;
  bool ok = CBB_init(cbb.get(), 64 + publicName.size()) && CBB_add_u16(cbb.get(), kEchVersion) &&
            CBB_add_u16_length_prefixed(cbb.get(), &contents) && CBB_add_u8(&contents, configID) &&
            CBB_add_u16(&contents, kKemX25519) && CBB_add_u16_length_prefixed(&contents, &child) &&
            CBB_add_bytes(&child, publicKey.data(), publicKey.size()) &&
            CBB_add_u16_length_prefixed(&contents, &child) && CBB_add_u16(&child, kKdfSHA256) &&
            CBB_add_u16(&child, kAeadAES128GCM) && CBB_add_u8(&contents, 0) &&
            CBB_add_u8_length_prefixed(&contents, &child) &&
            CBB_add_bytes(&child, reinterpret_cast<const std::uint8_t*>(publicName.data()), publicName.size()) &&
            CBB_add_u16(&contents, 0) && CBB_finish(cbb.get(), &out, &len);
  if (!ok) return fail("out of memory");
  Bytes b(out, out + len);
  OPENSSL_free(out);
  return b;
}

Result<EchKeyPair> generateEchKey(std::uint8_t configID, std::string_view publicName) {
  bssl::ScopedEVP_HPKE_KEY key;
  if (!EVP_HPKE_KEY_generate(key.get(), EVP_hpke_x25519_hkdf_sha256())) {
    ERR_clear_error();
    return fail("generating an X25519 key failed");
  }
  Bytes pub(EVP_HPKE_MAX_PUBLIC_KEY_LENGTH), priv(EVP_HPKE_MAX_PRIVATE_KEY_LENGTH);
  std::size_t pubLen = 0, privLen = 0;
  EVP_HPKE_KEY_public_key(key.get(), pub.data(), &pubLen, pub.size());
  EVP_HPKE_KEY_private_key(key.get(), priv.data(), &privLen, priv.size());
  pub.resize(pubLen);
  priv.resize(privLen);
  auto config = marshalEchConfig(configID, pub, publicName);
  if (!config) return fail(config.error());
  return EchKeyPair{std::move(*config), std::move(priv)};
}

Bytes echConfigList(std::span<const Bytes> configs) {
  std::size_t total = 0;
  for (const Bytes& c : configs) total += c.size();
  Bytes out;
  out.reserve(2 + total);
  out.push_back(static_cast<std::uint8_t>(total >> 8));
  out.push_back(static_cast<std::uint8_t>(total));
  for (const Bytes& c : configs) out.insert(out.end(), c.begin(), c.end());
  return out;
}

Result<std::string> echConfigPublicName(std::span<const std::uint8_t> config) {
  CBS in, contents, publicKey, suites, name, extensions;
  std::uint16_t version = 0, kem = 0;
  std::uint8_t id = 0, maxNameLen = 0;
  CBS_init(&in, config.data(), config.size());
  if (!CBS_get_u16(&in, &version) || !CBS_get_u16_length_prefixed(&in, &contents) || CBS_len(&in) != 0 ||
      version != kEchVersion || !CBS_get_u8(&contents, &id) || !CBS_get_u16(&contents, &kem) ||
      !CBS_get_u16_length_prefixed(&contents, &publicKey) || CBS_len(&publicKey) == 0 ||
      !CBS_get_u16_length_prefixed(&contents, &suites) || CBS_len(&suites) == 0 || CBS_len(&suites) % 4 != 0 ||
      !CBS_get_u8(&contents, &maxNameLen) || !CBS_get_u8_length_prefixed(&contents, &name) ||
      CBS_len(&name) == 0 || !CBS_get_u16_length_prefixed(&contents, &extensions) || CBS_len(&contents) != 0) {
    return fail(invalidConfig());
  }
  return std::string(reinterpret_cast<const char*>(CBS_data(&name)), CBS_len(&name));
}

namespace detail {

bool hasSupportedEchConfig(std::span<const std::uint8_t> list) {
  CBS in, configs;
  CBS_init(&in, list.data(), list.size());
  if (!CBS_get_u16_length_prefixed(&in, &configs) || CBS_len(&in) != 0) return false;
  while (CBS_len(&configs) > 0) {
    std::uint16_t version = 0;
    CBS contents, publicKey, suites, name, extensions;
    if (!CBS_get_u16(&configs, &version) || !CBS_get_u16_length_prefixed(&configs, &contents)) return false;
    if (version != kEchVersion) continue;
    std::uint8_t id = 0, maxNameLen = 0;
    std::uint16_t kem = 0;
    if (!CBS_get_u8(&contents, &id) || !CBS_get_u16(&contents, &kem) ||
        !CBS_get_u16_length_prefixed(&contents, &publicKey) || !CBS_get_u16_length_prefixed(&contents, &suites) ||
        !CBS_get_u8(&contents, &maxNameLen) || !CBS_get_u8_length_prefixed(&contents, &name) ||
        !CBS_get_u16_length_prefixed(&contents, &extensions) || CBS_len(&contents) != 0) {
      continue;
    }
    bool suite = false;
    while (CBS_len(&suites) >= 4) {
      std::uint16_t kdf = 0, aead = 0;
      CBS_get_u16(&suites, &kdf);
      CBS_get_u16(&suites, &aead);
      suite = suite || (kdf == kKdfSHA256 && aead >= 0x0001 && aead <= 0x0003);
    }
    bool mandatory = false;
    while (CBS_len(&extensions) > 0) {
      std::uint16_t type = 0;
      CBS body;
      if (!CBS_get_u16(&extensions, &type) || !CBS_get_u16_length_prefixed(&extensions, &body)) {
        mandatory = true;
        break;
      }
      mandatory = mandatory || (type & 0x8000) != 0;
    }
    if (kem == kKemX25519 && CBS_len(&publicKey) == kX25519KeyLen && suite && CBS_len(&name) > 0 && !mandatory) {
      return true;
    }
  }
  return false;
}

}  // namespace detail

Status checkEchKey(const EchKey& key) {
  bssl::ScopedEVP_HPKE_KEY hpke;
  bssl::UniquePtr<SSL_ECH_KEYS> keys(SSL_ECH_KEYS_new());
  bool ok = keys &&
            EVP_HPKE_KEY_init(hpke.get(), EVP_hpke_x25519_hkdf_sha256(), key.privateKey.data(),
                              key.privateKey.size()) &&
            SSL_ECH_KEYS_add(keys.get(), 1, key.config.data(), key.config.size(), hpke.get());
  ERR_clear_error();
  if (!ok) return fail("invalid ECH key");
  return {};
}

}  // namespace marlevo::tls
