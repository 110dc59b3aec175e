// The addresses of the issuance subnet that fixed-address credentials may
// take, and the per-source windows that bound public enrollment.
#pragma once

#include <chrono>
#include <cstddef>
#include <set>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "core/netaddr.hpp"
#include "core/timefmt.hpp"

namespace marlevo::issuance {

// Last octets no issued address ends in: in a /23 these are the network,
// gateway and broadcast addresses of either half as older clients see them.
bool reservedLastOctet(const IPAddr& address);

// Network + 2 up to broadcast - 1 of `subnet`, ascending, without reserved
// last octets and without `excluded`.
std::vector<IPAddr> issuablePool(const Prefix& subnet, const std::set<IPAddr>& excluded);

inline constexpr std::chrono::seconds kRateWindow{3600};
inline constexpr int kIssuancesPerWindow = 6;
inline constexpr std::size_t kMaxRateWindows = 1024;

// Public issuances per source: at most kIssuancesPerWindow in a window that
// opens with the source's first one and lasts kRateWindow. Kept in memory
// only, so a restart forgets them.
class RateWindows {
 public:
  // The key of a source: an IPv4 address (also one written in IPv6 form)
  // is its own key; an IPv6 address is keyed by its /64.
  static IPAddr key(const IPAddr& source);

  // Forgets ended windows, then refuses a full window, or a new key when
  // kMaxRateWindows are tracked, with errs::quotaReached().
  Status check(const IPAddr& key, SystemTime now);
  // Counts one issuance, opening the key's window now if it has none.
  void count(const IPAddr& key, SystemTime now);
  std::size_t size() const { return windows_.size(); }

 private:
  struct Window {
    SystemTime since;
    int count = 0;
  };
  std::unordered_map<IPAddr, Window> windows_;
};

}  // namespace marlevo::issuance
