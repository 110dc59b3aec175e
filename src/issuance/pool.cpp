#include "issuance/pool.hpp"

#include <iterator>

#include "issuance/errors.hpp"

namespace marlevo::issuance {

bool reservedLastOctet(const IPAddr& address) {
  if (!address.is4()) return false;
  std::uint8_t last = address.as4()[3];
  return last == 0 || last == 1 || last == 255;
}

std::vector<IPAddr> issuablePool(const Prefix& subnet, const std::set<IPAddr>& excluded) {
  std::vector<IPAddr> out;
  if (!subnet.valid() || !subnet.addr().is4() || subnet.bits() > 30) return out;
  const std::uint32_t network = subnet.masked().addr().v4HostOrder();
  const std::uint32_t size = std::uint32_t{1} << (32 - subnet.bits());
  for (std::uint32_t a = network + 2; a < network + size - 1; ++a) {
    IPAddr ip = IPAddr::v4(a);
    if (!reservedLastOctet(ip) && !excluded.contains(ip)) out.push_back(ip);
  }
  return out;
}

IPAddr RateWindows::key(const IPAddr& source) {
  IPAddr a = source.unmap().withoutZone();
  if (a.is4()) return a;
  return Prefix(a, 64).masked().addr();
}

Status RateWindows::check(const IPAddr& key, SystemTime now) {
  std::erase_if(windows_, [now](const auto& e) { return now - e.second.since >= kRateWindow; });
  auto it = windows_.find(key);
  if (it != windows_.end() && it->second.count >= kIssuancesPerWindow) return fail(errs::quotaReached());
  if (it == windows_.end() && windows_.size() >= kMaxRateWindows) return fail(errs::quotaReached());
  return {};
}

void RateWindows::count(const IPAddr& key, SystemTime now) {
  auto [it, fresh] = windows_.try_emplace(key, Window{now, 0});
  ++it->second.count;
}

}  // namespace marlevo::issuance
