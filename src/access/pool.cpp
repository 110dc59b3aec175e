#include "access/pool.hpp"

namespace marlevo::access {

namespace errs {
MARLEVO_SENTINEL(badLeasePoolE, "lease_pool must be an aligned private IPv4 subnet between /16 and /30")
const Error& badLeasePool() { return badLeasePoolE(); }
}  // namespace errs

Result<AddressPool> AddressPool::New(const Prefix& prefix) {
  if (!prefix.valid() || !prefix.addr().is4() || !prefix.addr().isPrivate() || prefix.masked() != prefix ||
      prefix.bits() < 16 || prefix.bits() > 30) {
    return fail(errs::badLeasePool());
  }
  AddressPool p;
  p.prefix_ = prefix;
  p.network_ = prefix.addr().v4HostOrder();
  std::uint32_t size = std::uint32_t{1} << (32 - prefix.bits());
  // Network, gateway (network + 1) and broadcast are never leased.
  p.ring_.reserve(size - 3);
  for (std::uint32_t a = p.network_ + 2; a < p.network_ + size - 1; ++a) {
    p.ring_.push_back({a, MonoTime::min()});
  }
  p.free_ = p.ring_.size();
  return p;
}

std::optional<AddressPool::Taken> AddressPool::take(MonoTime now, const AddressSet* tracked) {
  while (free_ > 0) {
    const FreeAddress& e = ring_[head_];
    if (now < e.after) break;
    IPAddr addr = IPAddr::v4(e.address);
    head_ = (head_ + 1) % ring_.size();
    --free_;
    if (tracked == nullptr || !tracked->contains(addr)) return Taken{addr, gateway()};
    // The kernel still holds flows for it: wait another quarantine. The loop
    // ends because this entry's new quarantine has not passed when it is
    // reached again.
    put(addr, now);
  }
  return std::nullopt;
}

void AddressPool::put(const IPAddr& address, MonoTime now) {
  if (free_ == ring_.size()) return;  // every address is home already
  ring_[(head_ + free_) % ring_.size()] = {address.v4HostOrder(), now + kAddressQuarantine};
  ++free_;
}

std::vector<IPAddr> AddressPool::leasable() const {
  std::vector<IPAddr> out;
  out.reserve(ring_.size());
  std::uint32_t first = network_ + 2;
  for (std::uint32_t i = 0; i < ring_.size(); ++i) out.push_back(IPAddr::v4(first + i));
  return out;
}

}  // namespace marlevo::access
