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
// Receiving, per packet (ReadPacket, one at a time by readMu): two bytes of
// length, then exactly that many into the caller's buffer, then the same
// well-formedness check. Any failure (end of stream, a cut inside a frame,
// a bad length or packet) sticks, because the frame boundary is lost.
// Closing runs `shutdown` once, which makes a blocked read return, and
// `abortWrite` when a write is in progress, which makes it return too. The
// shutdown may close the stream again (it cancels the session, whose end
// closes the stream): that nested close returns at once.
//
// Locks: readMu and writeMu are coroutine locks held across the transport's
// waits; nothing else is held across a suspension.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/close_once.hpp"
#include "core/encoding.hpp"
#include "core/error.hpp"
#include "http/http.hpp"

namespace marlevo::tunnel {

// Where a received packet goes: called once per packet with its length, it
// returns room for exactly that many bytes, which the caller then owns.
using PacketRoom = std::function<std::span<std::uint8_t>(std::size_t length)>;

// The tunnel layer's packet endpoint.
class Stream {
 public:
  virtual ~Stream() = default;
  // The next packet into room from `room`; marlevo::errs::closed() after
  // Close.
  virtual asio::awaitable<Status> ReadPacketInto(PacketRoom room) = 0;
  // One whole IP packet; the stream does not keep the span.
  virtual asio::awaitable<Status> WritePacket(std::span<const std::uint8_t> packet) = 0;
  // Ends both directions and makes a pending read or write return. Never
  // waits, so it is safe from any thread and any loop; always succeeds.
  virtual Status Close() = 0;

  // The next packet in a buffer of its own.
  asio::awaitable<Result<Bytes>> ReadPacket();
};
using StreamPtr = std::shared_ptr<Stream>;

namespace detail {

// A lock for coroutines: waiters queue in order and are resumed on their own
// executors. Uncontended, lock() completes without suspending.
class AsyncMutex {
 public:
  using Handler = asio::async_result<asio::use_awaitable_t<>, void()>::handler_type;

  asio::awaitable<void> lock();
  bool tryLock();
  void unlock();

 private:
  std::mutex mu_;
  bool locked_ = false;
  std::deque<Handler> waiters_;
};

}  // namespace detail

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

class packetStream final : public Stream, public std::enable_shared_from_this<packetStream> {
 public:
  explicit packetStream(StreamParts parts);
  ~packetStream() override;

  asio::awaitable<Status> ReadPacketInto(PacketRoom room) override;
  asio::awaitable<Status> WritePacket(std::span<const std::uint8_t> packet) override;
  Status Close() override;

  // Returns once no read or write is in progress; after Close() that means
  // the reader and writer are no longer used.
  asio::awaitable<void> drain();

  // The capacity of the reused frame buffer (for tests of its reuse).
  std::size_t writeBufferCapacity() const { return writeBuf_.capacity(); }

 private:
  asio::awaitable<Status> readFull(std::span<std::uint8_t> out, bool first);

  StreamParts parts_;
  std::uint8_t readHeader_[2] = {0, 0};
  Bytes writeBuf_;
  detail::AsyncMutex readMu_;
  detail::AsyncMutex writeMu_;
  Error readErr_;   // under readMu_
  Error writeErr_;  // under writeMu_
  CloseOnce closeOnce_;
};

// Presents a Stream as another layer's packet endpoint without copying:
// Endpoint has virtual ReadPacket() -> Result<Packet>, WritePacket(span)
// and Close() (netdev::Endpoint), and Packet is a buffer with
// allocate(n), resize(n) and bytes() (netdev::Packet). Received packets go
// straight into that layer's buffers.
template <class Endpoint, class Packet>
class StreamEndpoint final : public Endpoint {
 public:
  explicit StreamEndpoint(StreamPtr stream) : stream_(std::move(stream)) {}

  asio::awaitable<Result<Packet>> ReadPacket() override {
    Packet p;
    auto st = co_await stream_->ReadPacketInto([&p](std::size_t n) {
      p = Packet::allocate(n);
      p.resize(n);
      return p.bytes();
    });
    if (!st) co_return fail(st.error());
    co_return std::move(p);
  }
  asio::awaitable<Status> WritePacket(std::span<const std::uint8_t> packet) override {
    return stream_->WritePacket(packet);
  }
  Status Close() override { return stream_->Close(); }

  const StreamPtr& stream() const { return stream_; }

 private:
  StreamPtr stream_;
};

template <class Endpoint, class Packet>
std::shared_ptr<Endpoint> asEndpoint(StreamPtr stream) {
  return std::make_shared<StreamEndpoint<Endpoint, Packet>>(std::move(stream));
}

}  // namespace marlevo::tunnel
