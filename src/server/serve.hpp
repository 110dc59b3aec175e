// The exit role: reads the server profile, builds the live state, opens the
// listener and the TUN device, composes the handlers and runs every service
// until the first one ends or the process is asked to stop.
#pragma once

#include <memory>
#include <string>

#include "config/live.hpp"
#include "core/context.hpp"
#include "netdev/router.hpp"
#include "server/listener.hpp"
#include "carrier/admission.hpp"

namespace marlevo::server {

// Records of a run; absent means every record is a no-op.
class Diagnostics {
 public:
  virtual ~Diagnostics() = default;
  virtual void record(std::string_view event) = 0;
  virtual carrier::RejectFunc rejecter(std::string_view carrier) = 0;
};

// The whole server sub-command: runs its own event loops and returns when
// the server stops. The cancellation of `ctx` ends it with ctx's error.
Status serve(const Context& ctx, const std::string& profilePath, Diagnostics* diagnostics);

// The packet router for the device: leased addresses as owners with a pool,
// the static peers' addresses otherwise; 128 packets of downlink per session.
Result<std::shared_ptr<netdev::Router>> newSessionRouter(carrier::EndpointPtr device, const config::LiveServer& live);

// Hands each admitted session to the router under its slot name: the leased
// address in dotted form, or the peer ID.
carrier::SessionFunc serveRouted(std::shared_ptr<netdev::Router> router);

inline constexpr int kDownlinkQueueDepth = 128;

}  // namespace marlevo::server
