// The packet endpoint: anything that carries whole IP packets both ways. The
// TUN device, a tunnel stream, a client session and the split router are
// endpoints, and every packet pump (bridge, pair runner, packet router) moves
// packets between two of them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "netdev/buffer.hpp"

namespace marlevo::netdev {

namespace errs {
// "packet exceeds interface MTU": a write refused one packet that is too big.
// Every pump drops that packet and carries on; test it with is(), never by
// text.
const Error& packetTooBig();
}  // namespace errs

class Endpoint {
 public:
  virtual ~Endpoint() = default;

  // Returns the next whole packet in a buffer the caller then owns, or an
  // error (errs::eof() at the end, marlevo::errs::closed() after Close).
  virtual asio::awaitable<Result<Packet>> ReadPacket() = 0;
  // Sends one whole packet. The endpoint does not keep the span; a packet
  // it cannot take because of its size gives errs::packetTooBig().
  virtual asio::awaitable<Status> WritePacket(std::span<const std::uint8_t> packet) = 0;
  // Ends both directions and makes a pending ReadPacket or WritePacket
  // return. Safe from any thread; a pump's closer relies on it.
  virtual Status Close() = 0;
};

using EndpointPtr = std::shared_ptr<Endpoint>;

// Optional capability: an endpoint that counts the downlink packets the
// packet router drops for it because its queue was full.
class DownlinkDropCounter {
 public:
  virtual ~DownlinkDropCounter() = default;
  virtual std::shared_ptr<std::atomic<std::uint64_t>> DownlinkQueueDropCounter() = 0;
};

}  // namespace marlevo::netdev
