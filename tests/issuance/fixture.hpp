// Helpers of the issuance tests: a private temporary directory, tokens of
// both forms and record IDs.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "issuance/record.hpp"

namespace marlevo::issuance::testing {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/marlevo-issuance-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string sub(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A distinct lower-case version-4 UUID per n.
inline std::string uuid(unsigned n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012x", n, n);
  return buf;
}

// A distinct valid 43-character token per n (n < 64): the last character's
// two spare bits stay zero.
inline std::string token43(unsigned n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string t(42, 'A');
  t[0] = kAlphabet[n % 64];
  t[1] = kAlphabet[(n / 64) % 64];
  t.push_back('A');
  return t;
}

inline IPAddr ip(std::string_view s) { return *IPAddr::parse(s); }

}  // namespace marlevo::issuance::testing
