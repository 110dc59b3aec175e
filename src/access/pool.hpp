// The lease pool: every leasable address of one private IPv4 subnet in a
// fixed ring. Addresses are handed out first in, first out; one that comes
// back waits out a quarantine before it can be leased again, so a new session
// never inherits packets meant for the last holder.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

#include "core/error.hpp"
#include "core/netaddr.hpp"

namespace marlevo::access {

namespace errs {
// "lease_pool must be an aligned private IPv4 subnet between /16 and /30"
const Error& badLeasePool();
}  // namespace errs

// Addresses found in the kernel's connection tracking.
using AddressSet = std::unordered_set<IPAddr>;

using MonoTime = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::seconds kAddressQuarantine{300};

class AddressPool {
 public:
  struct Taken {
    IPAddr address;
    IPAddr gateway;
  };

  // Network + 2 up to broadcast - 1 of an aligned private /16 to /30.
  static Result<AddressPool> New(const Prefix& prefix);

  // The oldest free address whose quarantine has passed and that `tracked`
  // does not hold; tracked ones go back to the tail with a new quarantine.
  std::optional<Taken> take(MonoTime now, const AddressSet* tracked);
  // Gives an address back; it may be leased again kAddressQuarantine later.
  void put(const IPAddr& address, MonoTime now);

  const Prefix& prefix() const { return prefix_; }
  IPAddr gateway() const { return IPAddr::v4(network_ + 1); }
  std::size_t capacity() const { return ring_.size(); }
  std::size_t free() const { return free_; }
  // Every leasable address in ascending order.
  std::vector<IPAddr> leasable() const;

 private:
  struct FreeAddress {
    std::uint32_t address;
    // Never leased: min(), so any time is after it.
    MonoTime after;
  };
  AddressPool() = default;

  Prefix prefix_;
  std::uint32_t network_ = 0;
  std::vector<FreeAddress> ring_;
  std::size_t head_ = 0;
  std::size_t free_ = 0;
};

}  // namespace marlevo::access
