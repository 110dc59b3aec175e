// The listen address both listeners take (the exit's "listen" key, the
// entry's -listen flag): "IP:PORT", or ":PORT" for every address.
#pragma once

#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "core/error.hpp"

namespace marlevo {

// Errors: the host:port split's, "listen X: invalid port", "listen X: the
// host must be an IP address".
Result<boost::asio::ip::tcp::endpoint> listenEndpoint(std::string_view listen);

// Raises the soft limit of open descriptors to the hard one (best effort):
// a listener holds one or more per client, and the usual soft limit of
// 1024 is below what a full connection table of either needs.
void raiseDescriptorLimit();

}  // namespace marlevo
