#include "access/policy.hpp"

#include <openssl/sha.h>

#include "carrier/token.hpp"

namespace marlevo::access {

namespace errs {
MARLEVO_SENTINEL(invalidCredentialE, "invalid peer ID or token")
MARLEVO_SENTINEL(duplicateTokenE, "duplicate peer token")
MARLEVO_SENTINEL(badSessionLimitE, "max_sessions_per_key must be an integer from 1 to 3")
const Error& invalidCredential() { return invalidCredentialE(); }
const Error& duplicateToken() { return duplicateTokenE(); }
const Error& badSessionLimit() { return badSessionLimitE(); }
}  // namespace errs

static_assert(kMaxSessionsPerKey == 3, "badSessionLimit's text names the bound");

KeyDigest keyDigest(std::string_view authorization) {
  KeyDigest d;
  SHA256(reinterpret_cast<const std::uint8_t*>(authorization.data()), authorization.size(), d.data());
  return d;
}

KeyDigest tokenDigest(std::string_view token) {
  // Hashed in two pieces so the token is never copied into a header string.
  static constexpr std::string_view kScheme = "Bearer ";
  SHA256_CTX sha;
  SHA256_Init(&sha);
  SHA256_Update(&sha, kScheme.data(), kScheme.size());
  SHA256_Update(&sha, token.data(), token.size());
  KeyDigest d;
  SHA256_Final(d.data(), &sha);
  return d;
}

Policy::Policy() : keys_(std::make_shared<const Keys>()) {}
Policy::Policy(TLSConfigHandle tls) : keys_(std::make_shared<const Keys>()), tls_(std::move(tls)) {}

Result<Policy> Policy::WithCredentials(std::span<const Credential> creds) const {
  auto keys = std::make_shared<Keys>();
  keys->reserve(keys_->size() + creds.size());
  keys->insert(keys_->begin(), keys_->end());
  for (const Credential& c : creds) {
    if (c.peerID.empty() || !carrier::ValidToken(c.token)) return fail(errs::invalidCredential());
    auto [it, inserted] = keys->try_emplace(tokenDigest(c.token), Grant{c.peerID, c.expiresAt});
    if (!inserted) return fail(errs::duplicateToken());
  }
  return Policy(std::move(keys), tls_);
}

const Grant* Policy::find(const KeyDigest& digest) const {
  auto it = keys_->find(digest);
  return it == keys_->end() ? nullptr : &it->second;
}

Status CheckKeySessionLimit(int n) {
  if (n < 1 || n > kMaxSessionsPerKey) return fail(errs::badSessionLimit());
  return {};
}

}  // namespace marlevo::access
