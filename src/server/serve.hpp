// The exit role: reads the server profile, builds the live state, opens the
// listener and the TUN device, composes the handlers and runs every service
// until the first one ends or the process is asked to stop.
#pragma once

#include <memory>
#include <string>

#include "carrier/admission.hpp"
#include "config/live.hpp"
#include "core/context.hpp"
#include "diag/collector.hpp"
#include "netdev/router.hpp"

namespace marlevo::server {

// The whole server sub-command: runs its own event loops (`loops` of them;
// 0: one per core, at least two) and returns when the server stops. The
// cancellation of `ctx` ends it with ctx's error. With `diagnostics` (may be
// null) the run is recorded, and a failure is returned as
// marlevo::errs::diagnosticReported() once its record is out.
Status serve(const Context& ctx, const std::string& profilePath, diag::Collector* diagnostics, unsigned loops = 0);

// The packet router for the device's queues: leased addresses as owners with
// a pool, the static peers' addresses otherwise; 128 packets of downlink per
// session.
Result<std::shared_ptr<netdev::Router>> newSessionRouter(std::vector<netdev::DeviceQueue> queues,
                                                        const config::LiveServer& live);

// Hands each admitted session to the router under its slot name: the leased
// address in dotted form, or the peer ID.
carrier::SessionFunc serveRouted(std::shared_ptr<netdev::Router> router);

inline constexpr int kDownlinkQueueDepth = 128;

}  // namespace marlevo::server
