// Alias addresses for the answers of direct names. The router hands an
// application an alias from 198.18.0.0/15 or fd4d:6172:6c65:1::/96 in place
// of a real address and carries every flow to the alias over the host
// network to that real address. An alias lives at most 30 s past the last
// answer that named it; the same real address keeps its alias while the
// entry exists, and entries are swept only when the table is full.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/error.hpp"
#include "core/netaddr.hpp"

namespace marlevo::split {

namespace errs {
const Error& invalidDirectTarget();  // "invalid direct DNS target"
const Error& tableFull();            // "address table full"
const Error& noFreeAliases();        // "no free direct IP aliases"
}  // namespace errs

// True when `address` may be reached directly: global unicast, not private,
// not IPv4-mapped, not an alias, IPv6 inside 2000::/3 (NAT64's 64:ff9b::/96
// judged by its IPv4 address), and in none of the special-purpose ranges.
bool publicTarget(const IPAddr& address);

inline constexpr std::size_t kMaxAliases = 65536;
inline constexpr std::uint32_t kMaxAliasSeconds = 30;
inline constexpr std::size_t kAliasCandidates = 131072;

class AddressTable {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // A block of 256 aliases to use next (its first counter value).
  using ReserveFunc = std::function<Result<std::uint32_t>()>;

  // `now` is the steady clock unless given; `start` the first counter value
  // (random unless given).
  explicit AddressTable(ReserveFunc reserve = {}, Clock now = {}, std::optional<std::uint32_t> start = {});

  // The alias of `real` with a lifetime of ttl clamped to 1..30 s; an
  // existing alias is kept and its lifetime only ever extended.
  Result<IPAddr> alias(const IPAddr& real, std::uint32_t ttl);
  // The real address behind `alias` while its binding lasts.
  std::optional<IPAddr> real(const IPAddr& alias) const;
  void clear();
  std::size_t size() const;

 private:
  struct Binding {
    IPAddr real;
    std::chrono::steady_clock::time_point until;
  };
  void sweep(std::chrono::steady_clock::time_point now);

  mutable std::mutex mu_;
  std::unordered_map<IPAddr, IPAddr> byReal_;
  std::unordered_map<IPAddr, Binding> byAlias_;
  std::uint32_t next_;
  Clock now_;
  ReserveFunc reserve_;
  std::uint32_t remaining_ = 0;
};

}  // namespace marlevo::split
