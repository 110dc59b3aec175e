// The packet endpoint: anything that carries whole IP packets both ways. The
// TUN device, both carriers' streams and a leased client session are
// endpoints, and every packet pump (the bridge, the pair runner, the packet
// router, the client's supervisor) moves packets between two of them.
#pragma once

#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "carrier/packet.hpp"
#include "core/context.hpp"
#include "core/error.hpp"

namespace marlevo::carrier {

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
  // error (marlevo::errs::eof() at the end, marlevo::errs::closed() after
  // Close).
  virtual asio::awaitable<Result<Packet>> ReadPacket() = 0;
  // Sends one whole packet. The endpoint does not keep the span; a packet
  // it cannot take because of its size gives errs::packetTooBig().
  virtual asio::awaitable<Status> WritePacket(std::span<const std::uint8_t> packet) = 0;
  // Ends both directions and makes a pending ReadPacket or WritePacket
  // return. Safe from any thread; a pump's closer relies on it.
  virtual Status Close() = 0;
};

using EndpointPtr = std::shared_ptr<Endpoint>;

}  // namespace marlevo::carrier
