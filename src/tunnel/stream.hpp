// The tunnel stream: IP packets over one long HTTP/2 request, each packet
// framed by a two-byte big-endian length. The same framing runs on both
// ends; only its byte source, byte sink and teardown differ.
//
// Sending, per packet (WritePacket, any task, one at a time by writeMu):
//   1. the packet must be one well-formed IP packet, else it alone is
//      refused ("invalid IP packet") and the stream stays usable;
//   2. length and packet are put into writeBuf, kept and reused, so a
//      steady stream allocates nothing;
//   3. the whole frame goes to the sink in one write, which returns once
//      the transport has copied it; the exit then flushes;
//   4. the first failure sticks: every later write returns it.
// A batch (WritePackets) is framed into writeBuf whole and goes to the sink
// in one write, so that one HTTP/2 write carries many packets.
// Receiving, per packet (ReadPacket, one at a time by readMu): two bytes of
// length, then exactly that many into a pooled packet buffer that the caller
// then owns, then the same well-formedness check. A batch (ReadPackets)
// waits for the first packet and then takes every further frame that the
// transport already holds whole. Any failure (end of stream, a cut inside a
// frame, a bad length or packet) sticks, because the frame boundary is lost.
// Closing runs `shutdown` once, which makes a blocked read return, and
// `abortWrite` when a write is in progress, which makes it return too. The
// shutdown may close the stream again (it cancels the session, whose end
// closes the stream): that nested close returns at once.
//
// Locks: readMu and writeMu are coroutine locks held across the transport's
// waits; nothing else is held across a suspension.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "carrier/endpoint.hpp"
#include "core/async_mutex.hpp"
#include "core/close_once.hpp"
#include "core/encoding.hpp"
#include "core/error.hpp"
#include "http/http.hpp"

namespace marlevo::tunnel {

// A packetStream's transport.
struct StreamParts {
  // Source of incoming frames and sink of outgoing ones; they must stay
  // valid until Close() and drain() have returned (or `keep` holds them).
  http::Reader* reader = nullptr;
  http::Writer* writer = nullptr;
  // Optional: run after each written frame; its error is the write's.
  std::function<asio::awaitable<Status>()> flush;
  // Tears the exchange down; makes a blocked read return.
  std::function<void()> shutdown;
  // Optional: makes a blocked write return.
  std::function<void()> abortWrite;
  // Kept alive with the stream.
  std::shared_ptr<void> keep;
};

class packetStream final : public carrier::Endpoint,
                           public carrier::BatchReader,
                           public carrier::BatchWriter,
                           public std::enable_shared_from_this<packetStream> {
 public:
  explicit packetStream(StreamParts parts);
  ~packetStream() override;

  asio::awaitable<Result<carrier::Packet>> ReadPacket() override;
  asio::awaitable<Status> WritePacket(std::span<const std::uint8_t> packet) override;
  asio::awaitable<Status> ReadPackets(std::vector<carrier::Packet>& out, std::size_t max) override;
  asio::awaitable<Result<carrier::BatchSent>> WritePackets(std::span<carrier::Packet> packets) override;
  Status Close() override;

  // Returns once no read or write is in progress; after Close() that means
  // the reader and writer are no longer used.
  asio::awaitable<void> drain();

  // The capacity of the reused frame buffer (for tests of its reuse).
  std::size_t writeBufferCapacity() const { return writeBuf_.capacity(); }

 private:
  asio::awaitable<Status> readFull(std::span<std::uint8_t> out, bool first);
  // The next frame's packet under readMu; without `wait`, nullopt unless
  // the transport holds the rest of the frame already.
  asio::awaitable<Result<std::optional<carrier::Packet>>> readFrame(bool wait);
  // Sends writeBuf_[0, n) under writeMu.
  asio::awaitable<Status> send(std::size_t n);

  StreamParts parts_;
  http::BufferedReader* const buffered_;
  std::uint8_t readHeader_[2] = {0, 0};
  std::size_t pendingLength_ = 0;  // a frame whose header was read, not yet its packet
  Bytes writeBuf_;
  AsyncMutex readMu_;
  AsyncMutex writeMu_;
  Error readErr_;   // under readMu_
  Error writeErr_;  // under writeMu_
  CloseOnce closeOnce_;
};

}  // namespace marlevo::tunnel
