// The text forms that arrive from files, flags and peers: each parser must
// refuse or accept without crashing, and what it accepts must print back to
// a text that parses to the same value.
#include <cstdint>
#include <string_view>

#include "core/encoding.hpp"
#include "core/netaddr.hpp"
#include "core/timefmt.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace marlevo;
  std::string_view s(reinterpret_cast<const char*>(data), size);

  if (auto b = base64Decode(s)) check(base64Encode(*b) == s);
  if (auto b = base64URLDecode(s)) check(base64URLEncode(*b) == s);
  if (auto b = hexDecode(s)) check(*hexDecode(hexEncode(*b)) == *b);
  if (auto t = parseRFC3339(s)) check(*parseRFC3339(formatRFC3339(*t)) == *t);
  if (auto d = parseDuration(s)) check(*parseDuration(formatDuration(*d)) == *d);
  if (auto a = IPAddr::parse(s)) check(*IPAddr::parse(a->toString()) == *a);
  if (auto p = Prefix::parse(s)) check(*Prefix::parse(p->toString()) == *p);
  if (auto ap = AddrPort::parse(s)) check(*AddrPort::parse(ap->toString()) == *ap);
  if (auto hp = splitHostPort(s)) (void)joinHostPort(hp->first, hp->second);
  return 0;
}
