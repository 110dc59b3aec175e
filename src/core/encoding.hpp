// Byte-string encodings used in files, headers and tokens.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace marlevo {

using Bytes = std::vector<std::uint8_t>;

// Standard Base64 (RFC 4648 section 4) with padding.
std::string base64Encode(std::span<const std::uint8_t> data);
// Strict: padding required, no white space, non-zero spare bits refused.
Result<Bytes> base64Decode(std::string_view text);

// URL-safe Base64 without padding (RFC 4648 section 5).
std::string base64URLEncode(std::span<const std::uint8_t> data);
// Strict: no padding characters, no white space, non-zero spare bits refused,
// a length of 1 mod 4 refused.
Result<Bytes> base64URLDecode(std::string_view text);

// Lower-case hex.
std::string hexEncode(std::span<const std::uint8_t> data);
// Accepts upper and lower case; odd length or other characters refused.
Result<Bytes> hexDecode(std::string_view text);

// Go's %q form: double quotes around the text, with escapes for quotes,
// backslashes, control characters and bytes that are not valid UTF-8.
std::string quote(std::string_view text);

inline std::span<const std::uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace marlevo
