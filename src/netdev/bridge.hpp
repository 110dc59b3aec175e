// The plain two-way bridge between the device and one tunnel session (the
// client's one-session mode).
#pragma once

#include <vector>

#include "core/netaddr.hpp"
#include "carrier/endpoint.hpp"

namespace marlevo::netdev {

// Moves packets both ways until either side fails or ctx ends, and returns
// the error that ended it. With assigned addresses, device packets must come
// from one of them and session packets must go to one of them; others, and
// packets that do not parse, are dropped. A packet too big for the other
// side is dropped too. Every assigned address must be a valid peer address,
// else both endpoints are closed and the error is "invalid client tunnel
// address %q".
asio::awaitable<Status> Bridge(Context ctx, carrier::EndpointPtr device, carrier::EndpointPtr session,
                               std::vector<IPAddr> assigned);

}  // namespace marlevo::netdev
