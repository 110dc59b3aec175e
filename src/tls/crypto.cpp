#include "tls/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

namespace marlevo::tls {

Digest sha256(std::span<const std::uint8_t> data) {
  Digest d;
  SHA256(data.data(), data.size(), d.data());
  return d;
}

Digest sha256(std::string_view data) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Digest hmacSHA256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  Digest d;
  unsigned len = 0;
  // HMAC with SHA-256 fails only on allocation failure, which aborts in BoringSSL.
  // A null key pointer would mean "reuse the previous key"; an empty key is
  // passed as a valid pointer of length zero.
  static const std::uint8_t none = 0;
  HMAC(EVP_sha256(), key.empty() ? &none : key.data(), key.size(), data.data(), data.size(), d.data(), &len);
  return d;
}

bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace marlevo::tls
