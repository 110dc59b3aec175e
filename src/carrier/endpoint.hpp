// The packet endpoint: anything that carries whole IP packets both ways. The
// TUN device, both carriers' streams and a leased client session are
// endpoints, and every packet pump (the bridge, the pair runner, the packet
// router, the client's supervisor) moves packets between two of them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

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

// Optional capabilities of an endpoint, found with dynamic_cast.

// Writes that say whether the packet went out: false (and no error) when
// the endpoint dropped it on purpose (a CONNECT-IP stream's filter).
class ReportedWriter {
 public:
  virtual ~ReportedWriter() = default;
  virtual asio::awaitable<Result<bool>> WritePacketReported(std::span<const std::uint8_t> packet) = 0;
};

// Reads of every packet at hand at once: one wake-up for a batch (and, on a
// TUN device with offloads, one super-packet split into many).
class BatchReader {
 public:
  virtual ~BatchReader() = default;
  // Appends at least one packet to `out` and at most about `max` (a
  // super-packet is never cut short), waiting only for the first; fails as
  // ReadPacket does, appending nothing.
  virtual asio::awaitable<Status> ReadPackets(std::vector<Packet>& out, std::size_t max) = 0;
};

// What a batch write sent: packets the endpoint dropped (too big, or
// filtered as a ReportedWriter would say) are not counted.
struct BatchSent {
  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;
};

// Writes of several packets at once: the endpoint may join them (a TUN
// device's super-packets, one record or frame for a batch).
class BatchWriter {
 public:
  virtual ~BatchWriter() = default;
  // Sends the packets in order; it may change their bytes, and the caller
  // only drops them afterwards. A packet refused for its size is dropped
  // and the rest still go; any other failure ends the call.
  virtual asio::awaitable<Result<BatchSent>> WritePackets(std::span<Packet> packets) = 0;
};

// ReadPackets where the endpoint has it, else one ReadPacket.
asio::awaitable<Status> readBatch(Endpoint& ep, std::vector<Packet>& out, std::size_t max);
// WritePackets where the endpoint has it, else one WritePacket per packet,
// dropping those refused for their size.
asio::awaitable<Result<BatchSent>> writeBatch(Endpoint& ep, std::span<Packet> packets);

// A counter of the downlink packets the packet router drops for a session
// because its queue was full: the router adds to it, whoever measures the
// session reads it.
class DownlinkDropCounter {
 public:
  virtual ~DownlinkDropCounter() = default;
  virtual std::shared_ptr<std::atomic<std::uint64_t>> DownlinkQueueDropCounter() = 0;
};

}  // namespace marlevo::carrier
