// Every queue depth, limit and time-out of the device layer, in one place.
#pragma once

#include <chrono>
#include <cstddef>

namespace marlevo::netdev {

// A TUN device's MTU bounds both the largest packet read and written.
inline constexpr int kMinMTU = 1280;
inline constexpr int kMaxMTU = 65535;

// Packet router: the per-session uplink queue (back-pressure on a client
// that outruns the device writer; deep enough for a whole batch, so that a
// busy flow's run reaches the device as one super-packet), the server's
// downlink queue depth (full means drop and count, never wait), and the
// packets one device read or write, or one session write, carries at most.
inline constexpr std::size_t kRouterUplinkDepth = 64;
inline constexpr int kServerDownlinkDepth = 128;
inline constexpr std::size_t kRouterBatch = 64;

// Gateway probe: a reply later than this after the request does not count.
inline constexpr std::chrono::seconds kProbeReplyWindow{3};
// Path check: each of its at most two probes waits this long.
inline constexpr std::chrono::seconds kPathCheckTimeout{3};

}  // namespace marlevo::netdev
