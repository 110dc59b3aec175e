// Keeps the registry's knowledge of kernel flows fresh: one observation every
// 15 seconds, and a diagnostics event whenever observations start failing or
// recover.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "access/conntrack.hpp"
#include "access/registry.hpp"

namespace marlevo::access {

inline constexpr std::chrono::seconds kFlowObservationInterval{15};

// Reads the tracked addresses inside a prefix; IPv4Sources in production.
using FlowSource = std::function<Result<AddressSet>(const Prefix&)>;
// Receives "lease_state_unavailable" and "lease_state_restored".
using FlowStateRecorder = std::function<void(std::string_view event)>;

// One observation: the time before the read, then the set (none when the read
// failed) into the registry. Returns the read's error. Blocks for the read.
Status observeKernelFlows(Registry& registry, const Prefix& prefix, const FlowSource& source = IPv4Sources);

// Observes every 15 s until `ctx` ends, then returns its error. Reads run on a
// thread of their own so the event loop never waits on netlink; a read in
// progress when `ctx` ends is awaited (at most 3 s).
asio::awaitable<Status> monitorKernelFlows(Context ctx, std::shared_ptr<Registry> registry, Prefix prefix,
                                           FlowStateRecorder diagnostics, FlowSource source = IPv4Sources);

}  // namespace marlevo::access
