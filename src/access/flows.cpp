#include "access/flows.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace marlevo::access {

Status observeKernelFlows(Registry& registry, const Prefix& prefix, const FlowSource& source) {
  MonoTime at = registry.clock().monotonic();
  Result<AddressSet> set = source(prefix);
  if (!set) {
    registry.ObserveFlows(at, std::nullopt);
    return fail(set.error());
  }
  registry.ObserveFlows(at, std::move(*set));
  return {};
}

asio::awaitable<Status> monitorKernelFlows(Context ctx, std::shared_ptr<Registry> registry, Prefix prefix,
                                           FlowStateRecorder diagnostics, FlowSource source) {
  Clock& clock = registry->clock();
  asio::thread_pool reader(1);
  bool healthy = true;
  // Ticks stay on a fixed 15 s grid however long a read takes; missed ticks
  // are dropped.
  MonoTime next = clock.monotonic() + kFlowObservationInterval;
  for (;;) {
    Status slept = co_await clock.sleep(ctx, next - clock.monotonic());
    if (!slept) co_return fail(ctx.err());
    MonoTime now = clock.monotonic();
    while (next <= now) next += kFlowObservationInterval;

    Status s = co_await asio::co_spawn(
        reader, [&]() -> asio::awaitable<Status> { co_return observeKernelFlows(*registry, prefix, source); },
        asio::use_awaitable);
    if (s.has_value() != healthy) {
      healthy = s.has_value();
      if (diagnostics) diagnostics(healthy ? "lease_state_restored" : "lease_state_unavailable");
    }
  }
}

}  // namespace marlevo::access
