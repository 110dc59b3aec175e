#include "split/addresses.hpp"

namespace marlevo::split {

namespace errs {
const Error& missingAddresses() {
  static const Error e = Error::make("missing tunnel addresses or resolvers");
  return e;
}
const Error& reservedAddress() {
  static const Error e = Error::make("reserved split routing address");
  return e;
}
}  // namespace errs

bool isAlias(const IPAddr& address) { return kAliasRange4.contains(address) || kAliasRange6.contains(address); }

bool reservedAddress(const IPAddr& address) {
  IPAddr a = address.withoutZone().unmap();
  return a == kLocalDNS4 || a == kLocalDNS6 || a == kDirectOnly4 || a == kDirectOnly6 || isAlias(a);
}

Status ValidateAddresses(std::span<const IPAddr> tunnel, std::span<const IPAddr> resolvers) {
  if (tunnel.empty() || resolvers.empty()) return fail(errs::missingAddresses());
  for (auto list : {tunnel, resolvers}) {
    for (const IPAddr& a : list) {
      if (a.valid() && reservedAddress(a)) return fail(errs::reservedAddress());
    }
  }
  return {};
}

}  // namespace marlevo::split
