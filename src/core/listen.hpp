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

}  // namespace marlevo
