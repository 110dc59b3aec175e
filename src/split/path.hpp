// How the split router reaches the host network: the sockets it opens
// there (the process's own namespace, outside the applications' TUN
// device), the ICMP echo it asks of it, and where alias blocks come from.
#pragma once

#include <functional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/context.hpp"
#include "core/encoding.hpp"
#include "core/netaddr.hpp"
#include "split/aliases.hpp"

namespace marlevo::split {

// A connected TCP or UDP socket of the host network.
using HostSocket = std::variant<asio::ip::tcp::socket, asio::ip::udp::socket>;
// Opens one: network "tcp" or "udp", address "IP:port" ("[IPv6]:port").
// The socket is on the caller's executor.
using DialFunc = std::function<asio::awaitable<Result<HostSocket>>(Context ctx, std::string network, std::string address)>;
// One ICMP or ICMPv6 echo exchange with target; the reply message.
using EchoFunc = std::function<asio::awaitable<Result<Bytes>>(Context ctx, IPAddr target, Bytes message)>;

struct DevicePath {
  DialFunc Dial;                          // required
  EchoFunc Echo;                          // optional: echoes to direct destinations are dropped without
  AddressTable::ReserveFunc Reserve;      // optional
};

inline constexpr auto kHostConnectTimeout = std::chrono::seconds(12);
inline constexpr auto kHostKeepAlive = std::chrono::seconds(30);

// The ordinary dialer of the host network: TCP within kHostConnectTimeout
// with keep-alive every kHostKeepAlive, UDP as a connected socket.
DialFunc hostDialer();

}  // namespace marlevo::split
