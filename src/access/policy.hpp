// Credential sets: a bearer credential is known only by the SHA-256 of its
// whole Authorization value ("Bearer " + token), never by the token itself.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/error.hpp"

namespace marlevo::tls {
class ServerConfig;
}

namespace marlevo::access {

namespace errs {
const Error& invalidCredential();   // "invalid peer ID or token"
const Error& duplicateToken();      // "duplicate peer token"
const Error& badSessionLimit();     // "max_sessions_per_key must be an integer from 1 to 3"
}  // namespace errs

inline constexpr int kMaxSessionsPerKey = 3;

using SystemTime = std::chrono::system_clock::time_point;

// SHA-256 of the exact Authorization header value.
using KeyDigest = std::array<std::uint8_t, 32>;
KeyDigest keyDigest(std::string_view authorization);
// The same digest for the header value "Bearer " + token.
KeyDigest tokenDigest(std::string_view token);

struct KeyDigestHash {
  // The digest is uniform already; its first word is a good hash.
  std::size_t operator()(const KeyDigest& d) const noexcept {
    std::size_t h;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};

struct Credential {
  std::string peerID;
  std::string token;
  // No value: never expires.
  std::optional<SystemTime> expiresAt;
};

// What a key digest admits.
struct Grant {
  std::string id;
  std::optional<SystemTime> expires;
};

// The TLS server configuration that belongs to a credential set, built from
// the profile's TLS material; here it is only carried along.
using TLSConfigHandle = std::shared_ptr<const tls::ServerConfig>;

// One immutable credential set; copies share it.
class Policy {
 public:
  Policy();
  explicit Policy(TLSConfigHandle tls);

  // A new policy with the receiver's grants plus `creds`, and the receiver's
  // TLS configuration. On failure nothing is built.
  Result<Policy> WithCredentials(std::span<const Credential> creds) const;

  const TLSConfigHandle& TLSConfig() const { return tls_; }
  // The grant stored under `digest`, or null.
  const Grant* find(const KeyDigest& digest) const;
  std::size_t size() const { return keys_->size(); }

 private:
  using Keys = std::unordered_map<KeyDigest, Grant, KeyDigestHash>;
  Policy(std::shared_ptr<const Keys> keys, TLSConfigHandle tls) : keys_(std::move(keys)), tls_(std::move(tls)) {}
  std::shared_ptr<const Keys> keys_;
  TLSConfigHandle tls_;
};

// Accepts 1 to kMaxSessionsPerKey.
Status CheckKeySessionLimit(int n);

}  // namespace marlevo::access
