#include "carrier/token.hpp"

#include <array>

#include "core/encoding.hpp"
#include "core/random.hpp"

namespace marlevo::carrier {

Result<std::string> NewToken() {
  std::array<std::uint8_t, 32> raw;
  if (auto s = randomBytes(raw); !s) return fail(s.error());
  return base64URLEncode(raw);
}

bool ValidLegacyToken(std::string_view token) {
  if (token.size() != 43) return false;
  auto raw = base64URLDecode(token);
  return raw && raw->size() == 32;
}

bool ValidUUIDToken(std::string_view t) {
  if (t.size() != 36) return false;
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (t[i] != '-') return false;
    } else if (!hex(t[i])) {
      return false;
    }
  }
  if (t[14] != '4') return false;
  char variant = t[19];
  return variant == '8' || variant == '9' || variant == 'a' || variant == 'b';
}

bool ValidToken(std::string_view token) { return ValidLegacyToken(token) || ValidUUIDToken(token); }

}  // namespace marlevo::carrier
