// ICMP echo to direct destinations: the request goes out through the host
// network's echo socket (which replaces the identifier with its own) and
// the reply comes back to the application from the address it pinged, an
// alias included, with its own identifier.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "packet/packet.hpp"
#include "split/icmp.hpp"
#include "split/router.hpp"

namespace marlevo::split {

namespace {

constexpr std::uint8_t kEchoRequest4 = 8, kEchoReply4 = 0;
constexpr std::uint8_t kEchoRequest6 = 128, kEchoReply6 = 129;

}  // namespace

void Router::echo(std::span<const std::uint8_t> packet, const IPAddr& source, const IPAddr& destination) {
  if (!path_.Echo) return;
  std::span<const std::uint8_t> msg;
  const bool v4 = destination.is4();
  if (v4) {
    if ((((packet[6] << 8) | packet[7]) & 0x3fff) != 0) return;  // MF or an offset
    msg = packet.subspan(std::size_t(packet[0] & 0x0f) * 4);
  } else {
    if (packet[6] != 58) return;
    msg = packet.subspan(40);
  }
  if (msg.size() < 8 || msg[0] != (v4 ? kEchoRequest4 : kEchoRequest6) || msg[1] != 0) return;
  IPAddr target = destination;
  if (isAlias(destination)) {
    auto real = aliases_.real(destination);
    if (!real) return;
    target = *real;
  } else if (!policy_.IP(destination)) {
    return;
  }
  if (!acquire()) return;
  Bytes request(msg.begin(), msg.end());
  asio::co_spawn(ex_, relayEcho(pathContext(), target, source, destination, std::move(request)),
                 [self = shared_from_this()](std::exception_ptr) { self->release(); });
}

asio::awaitable<void> Router::relayEcho(Context path, IPAddr target, IPAddr source, IPAddr destination, Bytes request) {
  Context limit = path.withTimeout(kEchoLimit);
  auto got = co_await path_.Echo(limit, target, request);
  if (!got) co_return;
  Bytes& reply = *got;
  const bool v4 = destination.is4();
  // Same sequence number and data, code 0, the reply type.
  if (reply.size() != request.size() || reply[0] != (v4 ? kEchoReply4 : kEchoReply6) || reply[1] != 0 ||
      !std::equal(reply.begin() + 6, reply.end(), request.begin() + 6)) {
    co_return;
  }
  reply[4] = request[4];
  reply[5] = request[5];
  reply[2] = reply[3] = 0;
  std::uint16_t sum = packet::InternetChecksum(reply, v4 ? 0 : pseudoSum6(destination, source, reply.size()));
  reply[2] = std::uint8_t(sum >> 8);
  reply[3] = std::uint8_t(sum);
  auto ip = packet::Datagram(destination, source, v4 ? 1 : 58, reply);
  if (!ip) co_return;
  (void)co_await write(*ip);
}

}  // namespace marlevo::split
