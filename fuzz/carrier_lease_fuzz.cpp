// Arbitrary header lines ("name: value", one per line) through the lease and
// version rules, and the first line as an origin. A lease that is accepted
// must satisfy every rule it was checked for.
#include <cstdint>
#include <string_view>

#include "carrier/protocol.hpp"

using namespace marlevo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  http::Headers h;
  std::string_view first;
  bool haveFirst = false;
  while (!in.empty()) {
    auto nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);
    if (!haveFirst) {
      first = line;
      haveFirst = true;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
    h.add(line.substr(0, colon), value);
  }
  bool leased = carrier::VersionMatches(h, true);
  bool plain = carrier::VersionMatches(h, false);
  if (leased && plain) __builtin_trap();
  if (auto l = carrier::ReadAddressLease(h)) {
    if (!leased || !l->address.is4() || !l->gateway.is4() || l->address == l->gateway) __builtin_trap();
    if (!l->address.isGlobalUnicast() || !l->gateway.isGlobalUnicast()) __builtin_trap();
    if (h.count("X-Marlevo-Address") != 1 || h.count("X-Marlevo-Gateway") != 1) __builtin_trap();
  }
  if (auto o = carrier::parseOrigin(first)) {
    if (o->host.empty() || o->port.empty() || first.find('#') != std::string_view::npos) __builtin_trap();
  }
  return 0;
}
