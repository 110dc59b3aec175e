// Hashes and MACs for the rest of the system. Every cryptographic call goes
// through this module, so that moving to another library touches one folder.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace marlevo::tls {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::span<const std::uint8_t> data);
Digest sha256(std::string_view data);
Digest hmacSHA256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// Compares in time that depends only on the lengths, for secrets and MACs.
bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace marlevo::tls
