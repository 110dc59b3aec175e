// The Linux TUN device as a packet endpoint: layer-3 packets without the
// packet-information prefix, on a non-blocking descriptor whose readiness is
// awaited through the event loop (no polling, no thread per read).
//
// Nothing is configured on the interface (address, route, MTU, link state);
// whoever runs the program prepares those.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "carrier/endpoint.hpp"

namespace marlevo::netdev {

namespace errs {
const Error& invalidTUNName();        // "invalid TUN interface name"
const Error& invalidTUNDescriptor();  // "invalid TUN descriptor"
const Error& invalidTUNMTU();         // "invalid TUN MTU"
}  // namespace errs

// Called on the reader's loop for each packet the device dropped because it
// was larger than the endpoint's MTU: the interface's own MTU is larger than
// the profile's, which silently breaks TCP through the tunnel.
using OversizeFunc = std::function<void()>;

// What a driver tells the operator when that happens.
std::string oversizeWarning(int mtu);

// Creates or attaches the TUN interface `name` in the caller's network
// namespace. Readiness waits run on `executor`'s event loop. The endpoint
// reads and writes packets of at most `mtu` bytes.
Result<carrier::EndpointPtr> OpenTUN(asio::any_io_executor executor, std::string_view name, int mtu,
                            OversizeFunc onOversize = {});

// Adopts a TUN descriptor that a parent process opened and configured (for
// example in another network namespace). It becomes non-blocking and
// close-on-exec and is owned by the endpoint from then on; on an MTU error
// it is closed.
Result<carrier::EndpointPtr> AdoptTUN(asio::any_io_executor executor, int fd, int mtu, OversizeFunc onOversize = {});

}  // namespace marlevo::netdev
