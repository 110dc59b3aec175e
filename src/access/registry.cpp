#include "access/registry.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "carrier/token.hpp"

namespace marlevo::access {

namespace terrs = carrier::errs;

struct Registry::Lease {
  std::string slot;
  std::optional<IPAddr> address;  // dynamic mode only
  std::string id;
  KeyDigest digest;
  Context session;
  // The pending expiry timer; the generation tells a superseded one apart.
  std::optional<Context> timer;
  std::uint64_t timerGeneration = 0;
};

Registry::Registry(Private, Policy policy, std::optional<AddressPool> pool, int keySessionLimit,
                   asio::any_io_executor executor, Clock& clock)
    : executor_(std::move(executor)),
      clock_(clock),
      keySessionLimit_(keySessionLimit),
      policy_(std::move(policy)),
      pool_(std::move(pool)) {}

Registry::~Registry() {
  std::lock_guard lock(mu_);
  for (auto& [slot, lease] : active_) stopTimer(*lease);
}

Result<std::shared_ptr<Registry>> NewLeaseRegistry(Policy policy, const Prefix& prefix, int keySessionLimit,
                                                    asio::any_io_executor executor, Clock& clock) {
  if (auto s = CheckKeySessionLimit(keySessionLimit); !s) return fail(s.error());
  auto pool = AddressPool::New(prefix);
  if (!pool) return fail(pool.error());
  return std::make_shared<Registry>(Registry::Private{}, std::move(policy), std::move(*pool), keySessionLimit,
                                    std::move(executor), clock);
}

std::shared_ptr<Registry> NewStaticRegistry(Policy policy, asio::any_io_executor executor, Clock& clock) {
  return std::make_shared<Registry>(Registry::Private{}, std::move(policy), std::nullopt, 0, std::move(executor),
                                    clock);
}

Result<carrier::Admission> Registry::Admit(const Context& request, std::span<const std::string> authorization) {
  // Format and digest first, without the lock: a malformed or unknown header
  // costs the lock nothing.
  static constexpr std::string_view kScheme = "Bearer ";
  if (authorization.size() != 1) return fail(terrs::credentialRejected());
  std::string_view value = authorization[0];
  if (value.size() <= kScheme.size() - 1 || !value.starts_with(kScheme) ||
      !carrier::ValidToken(value.substr(kScheme.size()))) {
    return fail(terrs::credentialRejected());
  }
  const KeyDigest digest = keyDigest(value);

  std::lock_guard lock(mu_);
  const Grant* grant = policy_.find(digest);
  if (grant == nullptr || request.done()) return fail(terrs::credentialRejected());
  if (grant->expires && !(clock_.now() < *grant->expires)) return fail(terrs::credentialExpired());

  std::string slot;
  std::optional<IPAddr> address;
  Context base = request;
  if (pool_) {
    auto count = sessionsByKey_.find(digest);
    if (count != sessionsByKey_.end() && count->second >= keySessionLimit_) return fail(terrs::keySessionLimit());
    MonoTime now = clock_.monotonic();
    if (trackFlows_ && (!tracked_ || now - observed_ >= kFlowStateMaxAge)) {
      return fail(terrs::addressStateUnavailable());
    }
    auto taken = pool_->take(now, tracked_ ? &*tracked_ : nullptr);
    if (!taken) return fail(terrs::addressPoolExhausted());
    ++sessionsByKey_[digest];
    slot = taken->address.toString();
    address = taken->address;
    base = request.withValue(carrier::AddressLease{taken->address, taken->gateway});
  } else {
    slot = grant->id;
    // A cancelled session still holds its slot until it releases.
    if (active_.contains(slot)) return fail(terrs::peerBusy());
  }

  Context session = base.child();
  auto lease = std::make_shared<Lease>(Lease{slot, address, grant->id, digest, session, std::nullopt, 0});
  active_.insert_or_assign(std::move(slot), lease);
  std::string peerID = grant->id;
  applyDeadline(lease);
  return carrier::Admission{
      std::move(session), std::move(peerID), [self = shared_from_this(), lease] { self->release(lease); }};
}

void Registry::release(const std::shared_ptr<Lease>& lease) {
  std::lock_guard lock(mu_);
  auto it = active_.find(lease->slot);
  // A second call, or a newer lease under the same slot, leaves things alone.
  if (it == active_.end() || it->second != lease) return;
  active_.erase(it);
  if (pool_ && lease->address) {
    auto count = sessionsByKey_.find(lease->digest);
    if (count != sessionsByKey_.end() && --count->second <= 0) sessionsByKey_.erase(count);
    pool_->put(*lease->address, clock_.monotonic());
  }
  stopTimer(*lease);
  lease->session.cancel();
}

void Registry::stopTimer(Lease& lease) {
  if (!lease.timer) return;
  lease.timer->cancel();
  lease.timer.reset();
}

// Under mu_.
void Registry::applyDeadline(const std::shared_ptr<Lease>& lease) {
  stopTimer(*lease);
  const Grant* grant = policy_.find(lease->digest);
  if (grant == nullptr || grant->id != lease->id) {
    lease->session.cancel(terrs::credentialRevoked());
    return;
  }
  if (!grant->expires) return;
  SystemTime now = clock_.now();
  if (now < *grant->expires) {
    armTimer(lease, std::chrono::duration_cast<Clock::Duration>(*grant->expires - now));
    return;
  }
  lease->session.cancel(terrs::credentialExpired());
}

// Under mu_.
void Registry::armTimer(const std::shared_ptr<Lease>& lease, Clock::Duration after) {
  if (lease->session.done()) return;  // nothing left to cut
  Context timer = lease->session.child();
  lease->timer = timer;
  std::uint64_t generation = ++lease->timerGeneration;
  asio::co_spawn(
      executor_,
      [weak = weak_from_this(), lease, timer, generation, after, &clock = clock_]() -> asio::awaitable<void> {
        Status slept = co_await clock.sleep(timer, after);
        if (!slept) co_return;
        auto self = weak.lock();
        if (!self) co_return;
        std::lock_guard lock(self->mu_);
        auto it = self->active_.find(lease->slot);
        if (it == self->active_.end() || it->second != lease || lease->timerGeneration != generation) co_return;
        lease->timer.reset();
        // Judged against the policy of this moment: cancels or re-arms.
        self->applyDeadline(lease);
      },
      asio::detached);
}

void Registry::Replace(Policy policy) {
  std::lock_guard lock(mu_);
  policy_ = std::move(policy);
  for (auto& [slot, lease] : active_) applyDeadline(lease);
}

TLSConfigHandle Registry::TLSConfig() const {
  std::lock_guard lock(mu_);
  return policy_.TLSConfig();
}

std::optional<LeaseRouteTable> Registry::LeaseRoutes() const {
  if (!pool_) return std::nullopt;
  // The pool's address range never changes, so this needs no lock.
  LeaseRouteTable routes;
  std::vector<IPAddr> all = pool_->leasable();
  routes.reserve(all.size());
  for (const IPAddr& a : all) routes.emplace(a.toString(), std::vector<IPAddr>{a});
  return routes;
}

void Registry::ObserveFlows(MonoTime at, std::optional<AddressSet> tracked) {
  {
    std::lock_guard lock(mu_);
    trackFlows_ = true;
    observed_ = at;
    tracked_.swap(tracked);
  }
  // `tracked` now holds the previous set, freed outside the lock.
}

std::size_t Registry::activeSessions() const {
  std::lock_guard lock(mu_);
  return active_.size();
}

}  // namespace marlevo::access
