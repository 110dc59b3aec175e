// Arbitrary request targets and header names through the parts of request
// parsing written here: the split into path and query, the method check and
// case-insensitive header lookup.
#include <cstdint>
#include <string>
#include <string_view>

#include "http/http.hpp"

using namespace marlevo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  http::TargetParts p = http::splitTarget(in);
  // Both parts are pieces of the target, in order, and never overlap.
  auto inside = [&](std::string_view part) {
    return part.empty() || (part.data() >= in.data() && part.data() + part.size() <= in.data() + in.size());
  };
  if (!inside(p.path) || !inside(p.query)) __builtin_trap();
  if (!p.query.empty() && !p.hasQuery) __builtin_trap();
  if (!p.path.empty() && !p.query.empty() && p.query.data() < p.path.data() + p.path.size()) __builtin_trap();
  if (p.path.find('#') != std::string_view::npos || p.path.find('?') != std::string_view::npos) __builtin_trap();
  (void)http::validMethod(in);

  http::Headers h;
  std::string upper(in);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  h.add(in, "one");
  h.add(upper, "two");
  if (h.count(in) != 2 || h.values(upper).size() != 2) __builtin_trap();
  h.remove(in);
  if (!h.empty()) __builtin_trap();
  return 0;
}
