// The exit's gatekeeper: decides whether a bearer credential admits a session,
// names the session's router slot, leases it an address in dynamic mode, and
// cuts the session when its credential expires or is withdrawn.
//
// Static mode: every peer has fixed addresses in the profile, one session per
// peer, the slot is the peer ID. Dynamic mode: each session leases one address
// of the pool, up to keySessionLimit sessions per key, the slot is the address
// in dotted form; no new dynamic session is admitted while the kernel's flow
// state is unknown or stale, so an address still carrying an old session's
// flows is never handed to a new one.
//
// Locking: one mutex guards everything. Admit holds it across the lookup, the
// pool take and the insertion (constant work; the digest is computed before).
// Session contexts are cancelled under it, so a done-callback on a session
// context must not call the release function itself (it would wait on the
// lock it runs under); the session's task calls release when it ends.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "access/policy.hpp"
#include "access/pool.hpp"
#include "core/clock.hpp"
#include "carrier/admission.hpp"
#include "carrier/protocol.hpp"

namespace marlevo::access {

// A flow observation older than this blocks dynamic admissions.
inline constexpr std::chrono::seconds kFlowStateMaxAge{60};

// Router owner table: slot name -> the addresses it owns.
using LeaseRouteTable = std::unordered_map<std::string, std::vector<IPAddr>>;

class Registry final : public carrier::Admitter, public std::enable_shared_from_this<Registry> {
  struct Private {};

 public:
  // Expiry timers run on `executor`; `clock` gives every "now" and timer.
  Registry(Private, Policy policy, std::optional<AddressPool> pool, int keySessionLimit,
           asio::any_io_executor executor, Clock& clock);
  ~Registry() override;

  // Checks run in this order: header format (before the lock), unknown key or
  // ended request, expiry, then in dynamic mode the key's session limit, the
  // flow state and the pool, or in static mode a busy peer.
  Result<carrier::Admission> Admit(const Context& request, std::span<const std::string> authorization) override;
  bool Dynamic() const override { return pool_.has_value(); }

  // Installs `policy` and re-judges every active lease: a key gone or now
  // naming another peer is cancelled as revoked, a moved expiry is re-armed.
  void Replace(Policy policy);
  TLSConfigHandle TLSConfig() const;
  // Every leasable address in dotted form -> that address; none when static.
  std::optional<LeaseRouteTable> LeaseRoutes() const;
  // Installs one flow observation taken at `at`; no set means it failed.
  void ObserveFlows(MonoTime at, std::optional<AddressSet> tracked);

  Clock& clock() const { return clock_; }
  std::size_t activeSessions() const;

 private:
  friend Result<std::shared_ptr<Registry>> NewLeaseRegistry(Policy, const Prefix&, int, asio::any_io_executor, Clock&);
  friend std::shared_ptr<Registry> NewStaticRegistry(Policy, asio::any_io_executor, Clock&);
  struct Lease;

  void release(const std::shared_ptr<Lease>& lease);
  void applyDeadline(const std::shared_ptr<Lease>& lease);
  void stopTimer(Lease& lease);
  void armTimer(const std::shared_ptr<Lease>& lease, Clock::Duration after);

  const asio::any_io_executor executor_;
  Clock& clock_;
  const int keySessionLimit_;

  mutable std::mutex mu_;
  Policy policy_;
  std::unordered_map<std::string, std::shared_ptr<Lease>> active_;
  std::optional<AddressPool> pool_;
  std::unordered_map<KeyDigest, int, KeyDigestHash> sessionsByKey_;
  bool trackFlows_ = false;
  std::optional<AddressSet> tracked_;
  MonoTime observed_{};
};

// A dynamic registry leasing from `prefix`. The limit is checked first, then
// the pool.
Result<std::shared_ptr<Registry>> NewLeaseRegistry(Policy policy, const Prefix& prefix, int keySessionLimit,
                                                    asio::any_io_executor executor, Clock& clock = systemClock());
// A static registry: one session per peer, no pool.
std::shared_ptr<Registry> NewStaticRegistry(Policy policy, asio::any_io_executor executor,
                                            Clock& clock = systemClock());

}  // namespace marlevo::access
