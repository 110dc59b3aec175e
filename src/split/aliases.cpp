#include "split/aliases.hpp"

#include <array>

#include "core/random.hpp"
#include "split/addresses.hpp"

namespace marlevo::split {

namespace errs {
MARLEVO_SENTINEL(invalidDirectTargetE, "invalid direct DNS target")
MARLEVO_SENTINEL(tableFullE, "address table full")
MARLEVO_SENTINEL(noFreeAliasesE, "no free direct IP aliases")
const Error& invalidDirectTarget() { return invalidDirectTargetE(); }
const Error& tableFull() { return tableFullE(); }
const Error& noFreeAliases() { return noFreeAliasesE(); }
}  // namespace errs

namespace {

const std::array<Prefix, 14>& nonPublic() {
  static const std::array<Prefix, 14> ranges = [] {
    const char* text[] = {"0.0.0.0/8",      "100.64.0.0/10",   "192.0.0.0/24",   "192.0.2.0/24",  "192.88.99.0/24",
                          "198.51.100.0/24", "203.0.113.0/24", "240.0.0.0/4",    "2001::/32",     "2001:2::/48",
                          "2001:db8::/32",  "2002::/16",       "3fff::/20",      "fec0::/10"};
    std::array<Prefix, 14> out;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = *Prefix::parse(text[i]);
    return out;
  }();
  return ranges;
}

const Prefix& nat64() {
  static const Prefix p = *Prefix::parse("64:ff9b::/96");
  return p;
}
const Prefix& globalUnicast6() {
  static const Prefix p = *Prefix::parse("2000::/3");
  return p;
}

}  // namespace

bool publicTarget(const IPAddr& address) {
  if (!address.isGlobalUnicast() || address.isPrivate() || address.is4In6() || !address.zone().empty()) return false;
  if (isAlias(address)) return false;
  if (nat64().contains(address)) {
    auto b = address.as16();
    return publicTarget(IPAddr::v4(b[12], b[13], b[14], b[15]));
  }
  if (address.is6() && !globalUnicast6().contains(address)) return false;
  for (const Prefix& p : nonPublic()) {
    if (p.contains(address)) return false;
  }
  return true;
}

AddressTable::AddressTable(ReserveFunc reserve, Clock now, std::optional<std::uint32_t> start)
    : next_(start ? *start : std::uint32_t(randomBelow(std::uint64_t(1) << 32))),
      now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })),
      reserve_(std::move(reserve)) {}

Result<IPAddr> AddressTable::alias(const IPAddr& real, std::uint32_t ttl) {
  if (!publicTarget(real)) return fail(errs::invalidDirectTarget());
  std::lock_guard lock(mu_);
  auto now = now_();
  std::uint32_t life = std::clamp<std::uint32_t>(ttl, 1, kMaxAliasSeconds);
  auto until = now + std::chrono::seconds(life);
  if (auto it = byReal_.find(real); it != byReal_.end()) {
    Binding& b = byAlias_.at(it->second);
    if (until > b.until) b.until = until;
    return it->second;
  }
  if (byAlias_.size() >= kMaxAliases) {
    sweep(now);
    if (byAlias_.size() >= kMaxAliases) return fail(errs::tableFull());
  }
  for (std::size_t i = 0; i < kAliasCandidates; ++i) {
    if (reserve_ && remaining_ == 0) {
      auto block = reserve_();
      if (!block) return fail(block.error());
      next_ = *block;
      remaining_ = 256;
    }
    std::uint32_t n = next_++;
    if (reserve_) --remaining_;
    IPAddr candidate;
    if (real.is4()) {
      candidate = IPAddr::v4(kAliasRange4.addr().v4HostOrder() + (n % kAliasCandidates));
    } else {
      auto b = kAliasRange6.addr().as16();
      b[12] = std::uint8_t(n >> 24);
      b[13] = std::uint8_t(n >> 16);
      b[14] = std::uint8_t(n >> 8);
      b[15] = std::uint8_t(n);
      candidate = IPAddr::v6(b);
    }
    if (byAlias_.contains(candidate)) continue;
    byAlias_.emplace(candidate, Binding{real, until});
    byReal_.emplace(real, candidate);
    return candidate;
  }
  return fail(errs::noFreeAliases());
}

std::optional<IPAddr> AddressTable::real(const IPAddr& alias) const {
  std::lock_guard lock(mu_);
  auto it = byAlias_.find(alias);
  if (it == byAlias_.end() || !(now_() < it->second.until)) return std::nullopt;
  return it->second.real;
}

void AddressTable::clear() {
  std::lock_guard lock(mu_);
  byAlias_.clear();
  byReal_.clear();
}

std::size_t AddressTable::size() const {
  std::lock_guard lock(mu_);
  return byAlias_.size();
}

void AddressTable::sweep(std::chrono::steady_clock::time_point now) {
  for (auto it = byAlias_.begin(); it != byAlias_.end();) {
    if (it->second.until > now) {
      ++it;
      continue;
    }
    byReal_.erase(it->second.real);
    it = byAlias_.erase(it);
  }
}

}  // namespace marlevo::split
