// The text form of a socket address: "192.0.2.1:443", "[2001:db8::1]:443".
// Internal to src/http.
#pragma once

#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "core/netaddr.hpp"

namespace marlevo::http::detail {

inline std::string endpointText(const boost::asio::ip::tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v4()) return AddrPort(IPAddr::v4(a.to_v4().to_bytes()), ep.port()).toString();
  return AddrPort(IPAddr::v6(a.to_v6().to_bytes()).unmap(), ep.port()).toString();
}

}  // namespace marlevo::http::detail
