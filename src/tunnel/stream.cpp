#include "tunnel/stream.hpp"

#include <cstring>

#include <boost/asio/post.hpp>

#include "packet/packet.hpp"
#include "tunnel/errors.hpp"

namespace marlevo::tunnel {

// ---- packetStream -----------------------------------------------------------------

packetStream::packetStream(StreamParts parts) : parts_(std::move(parts)) {}

packetStream::~packetStream() = default;

asio::awaitable<Status> packetStream::readFull(std::span<std::uint8_t> out, bool first) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = co_await parts_.reader->read(out.subspan(got));
    if (!n) {
      // The end of the stream is clean only between frames.
      if (is(n.error(), marlevo::errs::eof()) && (got > 0 || !first)) co_return fail(http::errs::unexpectedEOF());
      co_return fail(n.error());
    }
    got += *n;
  }
  co_return Status{};
}

asio::awaitable<Result<carrier::Packet>> packetStream::ReadPacket() {
  co_await readMu_.lock();
  AsyncLockGuard unlock(readMu_);
  if (closeOnce_.begun()) co_return fail(marlevo::errs::closed());
  if (readErr_) co_return fail(readErr_);
  // A read that Close() interrupted reports the close, not how the
  // transport happened to end.
  if (auto st = co_await readFull(readHeader_, true); !st) {
    readErr_ = closeOnce_.begun() ? marlevo::errs::closed() : st.error();
    co_return fail(readErr_);
  }
  std::size_t length = (std::size_t{readHeader_[0]} << 8) | readHeader_[1];
  if (length < packet::kIPv4HeaderLen) {
    readErr_ = errs::invalidPacket();
    co_return fail(readErr_);
  }
  carrier::Packet p = carrier::Packet::allocate(length);
  p.resize(length);
  if (auto st = co_await readFull(p.bytes(), false); !st) {
    readErr_ = closeOnce_.begun() ? marlevo::errs::closed() : st.error();
    co_return fail(readErr_);
  }
  if (!packet::Addresses(p.bytes())) {
    readErr_ = errs::invalidPacket();
    co_return fail(readErr_);
  }
  co_return p;
}

asio::awaitable<Status> packetStream::WritePacket(std::span<const std::uint8_t> pkt) {
  if (!packet::Addresses(pkt)) co_return fail(errs::invalidPacket());
  co_await writeMu_.lock();
  AsyncLockGuard unlock(writeMu_);
  if (closeOnce_.begun()) co_return fail(marlevo::errs::closed());
  if (writeErr_) co_return fail(writeErr_);
  std::size_t frame = pkt.size() + 2;
  if (writeBuf_.size() < frame) writeBuf_.resize(frame);
  writeBuf_[0] = static_cast<std::uint8_t>(pkt.size() >> 8);
  writeBuf_[1] = static_cast<std::uint8_t>(pkt.size());
  std::memcpy(writeBuf_.data() + 2, pkt.data(), pkt.size());
  Status result;
  auto n = co_await parts_.writer->write({writeBuf_.data(), frame});
  if (!n) result = fail(n.error());
  else if (*n < frame) result = fail(marlevo::errs::shortWrite());
  else if (parts_.flush) result = co_await parts_.flush();
  if (!result) {
    writeErr_ = closeOnce_.begun() ? marlevo::errs::closed() : result.error();
    co_return fail(writeErr_);
  }
  co_return result;
}

Status packetStream::Close() {
  closeOnce_.run([this] {
    if (parts_.shutdown) parts_.shutdown();
    if (writeMu_.tryLock()) {
      writeMu_.unlock();
    } else if (parts_.abortWrite) {
      parts_.abortWrite();
    }
  });
  return {};
}

asio::awaitable<void> packetStream::drain() {
  co_await writeMu_.lock();
  writeMu_.unlock();
  co_await readMu_.lock();
  readMu_.unlock();
}

}  // namespace marlevo::tunnel
