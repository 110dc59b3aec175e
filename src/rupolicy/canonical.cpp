#include "rupolicy/canonical.hpp"

#include <cstdlib>
#include <memory>

#include <idn2.h>
#include <unicase.h>
#include <unistr.h>

namespace marlevo::rupolicy {

namespace {

// Longer input is refused before any work.
constexpr std::size_t kMaxInput = 1024;
constexpr std::size_t kMaxLabel = 63;

bool labelByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Checks the label and name length rules on an ASCII name that is already
// lower case and copies it to out.
std::size_t finish(std::string_view name, std::span<char, kMaxName> out) {
  if (name.empty() || name.size() > kMaxName) return 0;
  std::size_t label = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '.') {
      if (label == 0) return 0;
      label = 0;
    } else if (!labelByte(c) || ++label > kMaxLabel) {
      return 0;
    }
    out[i] = c;
  }
  return label == 0 ? 0 : name.size();
}

// Replaces the alternative full stops by "." and lowers every character by
// its simple Unicode case mapping. Empty on invalid UTF-8 or a NUL.
std::string lowerUnicode(std::string_view name) {
  std::string s;
  const auto* p = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto* end = p + name.size();
  while (p < end) {
    ucs4_t c = 0;
    int n = u8_mbtoucr(&c, p, std::size_t(end - p));
    // A NUL would cut the label short on its way into libidn2.
    if (n <= 0 || c == 0) return {};
    p += n;
    if (c == 0x3002 || c == 0xFF0E || c == 0xFF61) c = '.';
    std::uint8_t buf[6];
    int m = u8_uctomb(buf, uc_tolower(c), sizeof buf);
    if (m <= 0) return {};
    s.append(reinterpret_cast<const char*>(buf), std::size_t(m));
  }
  return s;
}

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

// One label with non-ASCII characters, as its A-label. libidn2 checks the
// mapping, hyphens, joiners and bidi rule; its STD3 mode would silently drop
// characters such as "_" and " " instead of refusing them, so it runs
// without it and the result is held to the STD3 letters, digits and hyphen
// here.
bool toASCII(const std::string& label, std::string& out) {
  char* converted = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(label.c_str()),
                          reinterpret_cast<std::uint8_t**>(&converted), IDN2_NONTRANSITIONAL);
  std::unique_ptr<char, FreeDeleter> owned(converted);
  if (rc != IDN2_OK || converted == nullptr) return false;
  std::string_view a(converted);
  if (a.empty()) return false;
  for (char c : a) {
    if (c == '_' || !labelByte(c)) return false;
  }
  out.append(a);
  return true;
}

}  // namespace

std::size_t canonicalInto(std::string_view name, std::span<char, kMaxName> out) {
  if (name.empty() || name.size() > kMaxInput) return 0;
  bool ascii = true;
  for (char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    if (name.back() == '.') name.remove_suffix(1);
    if (name.empty() || name.size() > kMaxName) return 0;
    char lowered[kMaxName];
    for (std::size_t i = 0; i < name.size(); ++i) lowered[i] = lowerASCII(name[i]);
    return finish({lowered, name.size()}, out);
  }

  std::string s = lowerUnicode(name);
  if (!s.empty() && s.back() == '.') s.pop_back();
  if (s.empty()) return 0;
  std::string joined;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string::npos) dot = s.size();
    std::string label = s.substr(start, dot - start);
    if (start > 0) joined.push_back('.');
    bool wide = false;
    for (char c : label) wide = wide || static_cast<unsigned char>(c) >= 0x80;
    if (wide) {
      if (!toASCII(label, joined)) return 0;
    } else {
      joined.append(label);
    }
    start = dot + 1;
  }
  return finish(joined, out);
}

std::string canonical(std::string_view name) {
  char buf[kMaxName];
  std::size_t n = canonicalInto(name, buf);
  return std::string(buf, n);
}

}  // namespace marlevo::rupolicy
