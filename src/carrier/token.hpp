// Bearer tokens: 32 random bytes in unpadded URL-safe Base64 (43 characters),
// or a lower-case version-4 UUID.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace marlevo::carrier {

// A new 43-character token; fails only if the random source fails.
Result<std::string> NewToken();

// Exactly 43 characters that decode under strict unpadded URL-safe Base64 to
// 32 bytes.
bool ValidLegacyToken(std::string_view token);
// Exactly 36 characters of a lower-case version-4 UUID with variant 8, 9, a, b.
bool ValidUUIDToken(std::string_view token);
// The legacy test first, then the UUID test.
bool ValidToken(std::string_view token);

}  // namespace marlevo::carrier
