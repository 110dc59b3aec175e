// The routing data is compiled in, but readPolicy is the parser that stands
// between those bytes and the split router: any tree must verify or fail
// cleanly, and a policy that verifies must keep its promises (canonical
// names, sorted and disjoint prefixes). The input is a mode byte and then the
// manifest, domains.txt, ipv4.txt and ipv6.txt separated by NUL bytes; with
// an odd mode byte the manifest is made to match the files, so that the line
// checks are reached.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/encoding.hpp"
#include "rupolicy/canonical.hpp"
#include "rupolicy/policy.hpp"
#include "tls/crypto.hpp"

namespace {

using namespace marlevo;
using namespace marlevo::rupolicy;

std::string hex(std::string_view s) { return hexEncode(tls::sha256(s)); }

std::string matchingManifest(const std::vector<std::string>& files) {
  static const char* const names[] = {"domains.txt", "ipv4.txt", "ipv6.txt"};
  std::string entries, digests;
  for (int i = 0; i < 3; ++i) {
    const std::string& f = files[std::size_t(i) + 1];
    std::size_t records = 0;
    for (char c : f) records += c == '\n';
    if (i > 0) entries += ",";
    entries += "\"" + std::string(names[i]) + "\":{\"bytes\":" + std::to_string(f.size()) +
               ",\"records\":" + std::to_string(records) + ",\"sha256\":\"" + hex(f) + "\"}";
    digests += hex(f);
  }
  return "{\"schema\":1,\"version\":\"" + hex(digests).substr(0, 20) + "\",\"files\":{" + entries + "}}";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string> parts;
  for (std::size_t start = 0; parts.size() < 4;) {
    std::size_t nul = parts.size() == 3 ? std::string_view::npos : input.find('\0', start);
    parts.emplace_back(input.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  parts.resize(4);
  if (data[0] & 1) parts[0] = matchingManifest(parts);

  auto read = [&](std::string_view path) -> Result<std::string_view> {
    if (path == "data/manifest.json") return std::string_view(parts[0]);
    if (path == "data/domains.txt") return std::string_view(parts[1]);
    if (path == "data/ipv4.txt") return std::string_view(parts[2]);
    if (path == "data/ipv6.txt") return std::string_view(parts[3]);
    return fail("open " + std::string(path) + ": file does not exist");
  };
  auto p = readPolicy(read);
  if (!p) return 0;
  const Policy& policy = **p;
  if (policy.Version().size() != 20) __builtin_trap();
  for (const auto* set : {&policy.exact(), &policy.suffix()}) {
    for (const std::string& name : *set) {
      if (canonical(name) != name || !policy.Domain(name)) __builtin_trap();
    }
  }
  for (std::size_t i = 0; i < policy.v4().size(); ++i) {
    const Range4& r = policy.v4()[i];
    if (r.last < r.first || (i > 0 && r.first <= policy.v4()[i - 1].last)) __builtin_trap();
    if (!policy.IP(IPAddr::v4(r.first)) || !policy.IP(IPAddr::v4(r.last))) __builtin_trap();
  }
  for (std::size_t i = 0; i < policy.v6().size(); ++i) {
    const Range6& r = policy.v6()[i];
    if (r.last < r.first || (i > 0 && r.first <= policy.v6()[i - 1].last)) __builtin_trap();
  }
  return 0;
}
