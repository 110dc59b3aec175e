// ICMP echo through the host network, for a client whose applications and
// TUN device live in another network namespace: the split router answers
// their pings with what this returns.
#pragma once

#include "core/context.hpp"
#include "core/encoding.hpp"
#include "core/netaddr.hpp"

namespace marlevo::client {

// Sends one ICMP (IPv4 target, or an invalid one) or ICMPv6 message from an
// unprivileged echo socket of this process's namespace and returns the one
// datagram that comes back (at most its length plus 128 bytes). The kernel
// rewrites the echo identifier and filters replies by it. A reply from
// another host gives "unexpected ICMP source"; the end of ctx, or its
// deadline, ends the wait with ctx's error.
asio::awaitable<Result<Bytes>> namespaceEcho(Context ctx, IPAddr target, Bytes message);

}  // namespace marlevo::client
