// Cryptographic random bytes from BoringSSL.
#pragma once

#include <cstdint>
#include <span>

#include "core/encoding.hpp"

namespace marlevo {

// Fills `out`; fails only if the random source fails.
Status randomBytes(std::span<std::uint8_t> out);
Result<Bytes> randomBytes(std::size_t n);
// A uniform value in [0, bound); bound > 0.
std::uint64_t randomBelow(std::uint64_t bound);

}  // namespace marlevo
