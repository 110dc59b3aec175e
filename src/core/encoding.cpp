#include "core/encoding.hpp"

#include <array>

namespace marlevo {

namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> reverse(const char* alphabet) {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

constexpr auto kStdReverse = reverse(kStdAlphabet);
constexpr auto kURLReverse = reverse(kURLAlphabet);

std::string encode64(std::span<const std::uint8_t> data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = std::uint32_t(data[i]) << 16 | std::uint32_t(data[i + 1]) << 8 | data[i + 2];
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  std::size_t rest = data.size() - i;
  if (rest == 0) return out;
  std::uint32_t v = std::uint32_t(data[i]) << 16;
  if (rest == 2) v |= std::uint32_t(data[i + 1]) << 8;
  out.push_back(alphabet[v >> 18]);
  out.push_back(alphabet[(v >> 12) & 63]);
  if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
  if (pad) out.append(rest == 1 ? "==" : "=");
  return out;
}

Error illegal(std::size_t offset) {
  return Error::make("illegal base64 data at input byte " + std::to_string(offset));
}

// Decodes `text` (already stripped of padding) whose length is not 1 mod 4.
// Spare bits of the last character must be zero so that every byte string
// has exactly one encoding.
Result<Bytes> decode64(std::string_view text, const std::array<std::int8_t, 256>& rev) {
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    int v = rev[static_cast<unsigned char>(text[i])];
    if (v < 0) return fail(illegal(i));
    acc = acc << 6 | std::uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(std::uint8_t(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  if (acc != 0) return fail(illegal(text.size() - 1));
  return out;
}

}  // namespace

std::string base64Encode(std::span<const std::uint8_t> data) { return encode64(data, kStdAlphabet, true); }

Result<Bytes> base64Decode(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '=' && kStdReverse[static_cast<unsigned char>(text[i])] < 0) return fail(illegal(i));
  }
  // Padding must make the length a multiple of four and stand only at the end.
  if (text.size() % 4 != 0) return fail(illegal(text.size()));
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  return decode64(text.substr(0, text.size() - pad), kStdReverse);
}

std::string base64URLEncode(std::span<const std::uint8_t> data) { return encode64(data, kURLAlphabet, false); }

Result<Bytes> base64URLDecode(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (kURLReverse[static_cast<unsigned char>(text[i])] < 0) return fail(illegal(i));
  }
  // One character carries only six bits: never a whole byte.
  if (text.size() % 4 == 1) return fail(illegal(text.size()));
  return decode64(text, kURLReverse);
}

std::string hexEncode(std::span<const std::uint8_t> data) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

namespace {
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

Result<Bytes> hexDecode(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hexDigit(text[i]) < 0) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      std::string msg = "encoding/hex: invalid byte: U+00";
      msg.push_back("0123456789ABCDEF"[c >> 4]);
      msg.push_back("0123456789ABCDEF"[c & 15]);
      if (c >= 0x20 && c < 0x7f) msg += std::string(" '") + char(c) + "'";
      return fail(std::move(msg));
    }
  }
  if (text.size() % 2 != 0) return fail("encoding/hex: odd length hex string");
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = std::uint8_t(hexDigit(text[2 * i]) << 4 | hexDigit(text[2 * i + 1]));
  }
  return out;
}

std::string quote(std::string_view s) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  auto hexByte = [&](unsigned char c) {
    out += "\\x";
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      hexByte(c);
      continue;
    }
    if (c < 0x80) {
      out.push_back(char(c));
      continue;
    }
    // Multi-byte UTF-8: well-formed sequences pass through, stray bytes are
    // escaped one by one.
    std::size_t len = (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
    bool ok = len != 0 && i + len <= s.size();
    std::uint32_t cp = len == 2 ? c & 0x1f : len == 3 ? c & 0x0f : c & 0x07;
    for (std::size_t k = 1; ok && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) ok = false;
      cp = cp << 6 | (cc & 0x3f);
    }
    if (ok) {
      static constexpr std::uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= minimum[len] && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
    }
    if (!ok) {
      hexByte(c);
      continue;
    }
    if (cp < 0xa0) {  // C1 controls
      out += "\\u00";
      out.push_back(digits[cp >> 4]);
      out.push_back(digits[cp & 15]);
    } else {
      out.append(s.substr(i, len));
    }
    i += len - 1;
  }
  out.push_back('"');
  return out;
}

}  // namespace marlevo
