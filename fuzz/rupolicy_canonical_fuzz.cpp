// Every DNS name the split router sees comes from an application's query:
// canonical must take any bytes, and what it returns must be a valid
// canonical name that maps to itself.
#include <cstdint>
#include <string>
#include <string_view>

#include "rupolicy/canonical.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace marlevo::rupolicy;
  std::string_view name(reinterpret_cast<const char*>(data), size);
  std::string c = canonical(name);
  if (c.empty()) return 0;
  if (c.size() > kMaxName || c.front() == '.' || c.back() == '.') __builtin_trap();
  std::size_t label = 0;
  for (char ch : c) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_' || ch == '.';
    if (!ok) __builtin_trap();
    label = ch == '.' ? 0 : label + 1;
    if (label > 63) __builtin_trap();
  }
  if (c.find("..") != std::string::npos) __builtin_trap();
  if (canonical(c) != c) __builtin_trap();
  return 0;
}
