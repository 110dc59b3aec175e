#include "tunnel/stream.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/post.hpp>

#include "packet/packet.hpp"
#include "tunnel/errors.hpp"

namespace marlevo::tunnel {

// ---- packetStream -----------------------------------------------------------------

namespace {
// A batch is sent in writes of about this much, so that a device with a
// large MTU does not grow the frame buffer without bound.
constexpr std::size_t kBatchWrite = 256 * 1024;
}  // namespace

packetStream::packetStream(StreamParts parts)
    : parts_(std::move(parts)), buffered_(dynamic_cast<http::BufferedReader*>(parts_.reader)) {}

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

asio::awaitable<Result<std::optional<carrier::Packet>>> packetStream::readFrame(bool wait) {
  if (closeOnce_.begun()) co_return fail(marlevo::errs::closed());
  if (readErr_) co_return fail(readErr_);
  // A read that Close() interrupted reports the close, not how the
  // transport happened to end.
  auto failed = [&](const Error& e) {
    readErr_ = closeOnce_.begun() ? marlevo::errs::closed() : e;
    return fail(readErr_);
  };
  if (pendingLength_ == 0) {
    if (!wait && (!buffered_ || buffered_->buffered() < 2)) co_return std::nullopt;
    if (auto st = co_await readFull(readHeader_, true); !st) co_return failed(st.error());
    std::size_t length = (std::size_t{readHeader_[0]} << 8) | readHeader_[1];
    if (length < packet::kIPv4HeaderLen) {
      readErr_ = errs::invalidPacket();
      co_return fail(readErr_);
    }
    pendingLength_ = length;
  }
  if (!wait && (!buffered_ || buffered_->buffered() < pendingLength_)) co_return std::nullopt;
  carrier::Packet p = carrier::Packet::allocate(pendingLength_);
  p.resize(pendingLength_);
  pendingLength_ = 0;
  if (auto st = co_await readFull(p.bytes(), false); !st) co_return failed(st.error());
  if (!packet::Addresses(p.bytes())) {
    readErr_ = errs::invalidPacket();
    co_return fail(readErr_);
  }
  co_return std::optional<carrier::Packet>(std::move(p));
}

asio::awaitable<Result<carrier::Packet>> packetStream::ReadPacket() {
  co_await readMu_.lock();
  AsyncLockGuard unlock(readMu_);
  auto p = co_await readFrame(true);
  if (!p) co_return fail(p.error());
  co_return std::move(**p);
}

asio::awaitable<Status> packetStream::ReadPackets(std::vector<carrier::Packet>& out, std::size_t max) {
  co_await readMu_.lock();
  AsyncLockGuard unlock(readMu_);
  auto first = co_await readFrame(true);
  if (!first) co_return fail(first.error());
  out.push_back(std::move(**first));
  for (std::size_t n = 1; n < max; ++n) {
    auto more = co_await readFrame(false);
    // A failure after the first packet is the next read's to report.
    if (!more || !*more) break;
    out.push_back(std::move(**more));
  }
  co_return Status{};
}

asio::awaitable<Status> packetStream::send(std::size_t n) {
  Status result;
  auto wrote = co_await parts_.writer->write({writeBuf_.data(), n});
  if (!wrote) result = fail(wrote.error());
  else if (*wrote < n) result = fail(marlevo::errs::shortWrite());
  else if (parts_.flush) result = co_await parts_.flush();
  if (!result) {
    writeErr_ = closeOnce_.begun() ? marlevo::errs::closed() : result.error();
    co_return fail(writeErr_);
  }
  co_return result;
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
  co_return co_await send(frame);
}

asio::awaitable<Result<carrier::BatchSent>> packetStream::WritePackets(std::span<carrier::Packet> packets) {
  co_await writeMu_.lock();
  AsyncLockGuard unlock(writeMu_);
  if (closeOnce_.begun()) co_return fail(marlevo::errs::closed());
  if (writeErr_) co_return fail(writeErr_);
  carrier::BatchSent sent;
  std::size_t at = 0;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    std::span<const std::uint8_t> pkt = packets[i].bytes();
    // A packet that is no single IP packet (or too long to frame) goes
    // nowhere; the rest of the batch does.
    if (pkt.size() > 0xffff || !packet::Addresses(pkt)) continue;
    if (at + pkt.size() + 2 > writeBuf_.size()) writeBuf_.resize(std::max(writeBuf_.size() * 2, at + pkt.size() + 2));
    writeBuf_[at] = static_cast<std::uint8_t>(pkt.size() >> 8);
    writeBuf_[at + 1] = static_cast<std::uint8_t>(pkt.size());
    std::memcpy(writeBuf_.data() + at + 2, pkt.data(), pkt.size());
    at += pkt.size() + 2;
    ++sent.packets;
    sent.bytes += pkt.size();
    if (at >= kBatchWrite && i + 1 < packets.size()) {
      if (auto st = co_await send(at); !st) co_return fail(st.error());
      at = 0;
    }
  }
  if (at > 0) {
    if (auto st = co_await send(at); !st) co_return fail(st.error());
  }
  co_return sent;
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
