// The entry relay: a forwarder in front of one exit. Clients connect to the
// entry instead of the exit; their TCP connections, and with -udp their QUIC
// flows, are passed on unchanged to one fixed upstream address. Nothing is
// terminated here: TLS, HTTP and QUIC stay end to end between client and
// exit. The relay only bounds the number of flows and closes idle ones.
//
// TCP (tcp.cpp, splice.cpp): one task accepts; every accepted connection
// takes one of `limit` slots without waiting (none free: closed at once) and
// is relayed by its own task on one of the event loops. The bytes of each
// direction move socket -> pipe -> socket by splice(2), never through user
// space. A read of at least one byte in either direction keeps both
// directions alive for another idle period; a clean end of one direction
// half-closes the other side and leaves the reverse direction running.
//
// UDP (udp.cpp, train.cpp): one task reads the listening socket; a sender's
// first datagram opens an association only if it is a QUIC Initial
// (initial.cpp) and the table has room. Each association has a socket
// connected to the upstream and a reply task that carries the upstream's
// answers back. Only the client's datagrams keep an association alive.
// Runs of back-to-back datagrams of one sender pass whole both ways.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/context.hpp"
#include "core/netaddr.hpp"

namespace marlevo::entry {

using Duration = std::chrono::steady_clock::duration;

namespace errs {
// "entry requires a unicast exit IP:port and positive connection limit"
const Error& invalidTCPRelay();
// "UDP entry requires a unicast exit, positive limit and idle timeout"
const Error& invalidUDPRelay();
}  // namespace errs

inline constexpr std::string_view kDefaultListen = ":8443";
inline constexpr int kConnectionLimit = 128;
inline constexpr int kAssociationLimit = 128;
inline constexpr std::chrono::seconds kDialTimeout{8};
inline constexpr std::chrono::seconds kKeepAlive{30};
// A relayed TCP pair ends after this long without a byte read either way.
inline constexpr std::chrono::seconds kIdleTimeout{300};
// A UDP association ends after this long without a datagram from its client.
inline constexpr std::chrono::seconds kUDPIdleTimeout{90};
inline constexpr std::chrono::seconds kSendDeadline{1};
inline constexpr std::size_t kMaxDatagram = 65535;

// An exit both relays can dial: an IP that is neither unspecified nor
// multicast, and a port.
bool unicastUpstream(const AddrPort& upstream);

// The entry sub-command: listens on `listen` (":8443" style; an empty host
// is every address), relays TCP to `upstream` and, with `udp`, QUIC on the
// same address and port. Runs its own event loops until `ctx` ends (then
// ctx's error) or a listener fails.
Status runEntry(const Context& ctx, const std::string& listen, const AddrPort& upstream, bool udp);

// What the TCP relay runs on, and its idle period (tests shorten it).
struct TCPOptions {
  // Relayed connections go to these loops in turn; empty: the listener's.
  std::vector<asio::any_io_executor> executors;
  Duration idle = kIdleTimeout;
};

// Relays TCP from `listener` to `upstream` until ctx ends or accepting
// fails; returns only after every relayed connection has ended, with ctx's
// error if it has ended, else the accept error. The listener is closed when
// Serve returns, also when the arguments are refused.
asio::awaitable<Status> Serve(Context ctx, asio::ip::tcp::acceptor listener, AddrPort upstream, int limit,
                              TCPOptions options = {});

// Relays one accepted connection to `upstream` until both directions end,
// either fails, the pair is idle for `idle`, or ctx ends. Runs on the
// client socket's executor.
asio::awaitable<void> forward(Context ctx, asio::ip::tcp::socket client, AddrPort upstream,
                              Duration idle = kIdleTimeout);

// True when `datagram` may open an association: a QUIC v1 Initial or a
// QUIC v2 Initial of at least 1200 bytes.
bool startsQUIC(std::span<const std::uint8_t> datagram);

// Relays QUIC from `socket` to `upstream` until ctx ends or reading fails;
// returns after every association has ended, with ctx's error if it has
// ended, else the read error. The socket is closed when ServeUDP returns.
asio::awaitable<Status> ServeUDP(Context ctx, asio::ip::udp::socket socket, AddrPort upstream, int limit,
                                 Duration idle);

// A bound, listening TCP socket.
Result<asio::ip::tcp::acceptor> listenTCP(asio::any_io_executor executor, const asio::ip::tcp::endpoint& at);
// A UDP socket on exactly the TCP listener's bound address and port.
Result<asio::ip::udp::socket> bindUDP(asio::any_io_executor executor, const asio::ip::tcp::endpoint& listener);

}  // namespace marlevo::entry
