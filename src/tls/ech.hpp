// Encrypted Client Hello material: configurations, key pairs, lists.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/encoding.hpp"
#include "core/error.hpp"
#include "tls/cert.hpp"

namespace marlevo::tls {

// One ECH key of a server: one encoded ECHConfig and its X25519 private key
// (32 raw bytes).
struct EchKey {
  Bytes config;
  Bytes privateKey;
  // Sent to a client whose offer the server cannot decrypt, so it can retry.
  // A server's key set needs at least one such key that never retires.
  bool retry = false;
  // The key is not offered from this moment on; absent: never retires.
  std::optional<SystemTime> retireAt = {};
};

struct EchKeyPair {
  Bytes config;
  Bytes privateKey;
};

// A fresh X25519 key pair and its ECHConfig: version 0xfe0d, DHKEM(X25519,
// HKDF-SHA256), the one suite HKDF-SHA256 with AES-128-GCM, maximum name
// length 0, no extensions. `publicName` must be 1 to 255 bytes.
Result<EchKeyPair> generateEchKey(std::uint8_t configID, std::string_view publicName);
// The ECHConfig above for a given X25519 public key.
Result<Bytes> marshalEchConfig(std::uint8_t configID, std::span<const std::uint8_t> publicKey,
                               std::string_view publicName);
// An ECHConfigList: a two-byte length, then the configurations.
Bytes echConfigList(std::span<const Bytes> configs);
// The public name of exactly one encoded ECHConfig of version 0xfe0d; any
// other input gives "invalid ECH configuration".
Result<std::string> echConfigPublicName(std::span<const std::uint8_t> config);
// Checks a key as a server will use it: the configuration parses, its KEM and
// a suite are supported, and the private key belongs to its public key.
// Error: "invalid ECH key".
Status checkEchKey(const EchKey& key);

}  // namespace marlevo::tls
