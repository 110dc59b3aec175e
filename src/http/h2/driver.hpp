// Moves an HTTP/2 session's bytes over one socket (TCP or TLS) and keeps the
// connection healthy. Three coroutines share the connection's loop:
//   - the reader feeds every received chunk to the session;
//   - the writer sends what the session produces: while one buffer is on
//     the wire the next fills, so writers that wait for the transport are
//     released as soon as their bytes are copied, and a busy connection
//     sends many frames per socket write;
//   - the health check sends a PING after `readIdle` without received bytes
//     and ends the connection when it is not answered within `pingTimeout`,
//     and ends an idle connection (no open stream) after `idle`.
// A socket write that makes no progress for `writeStall` ends the
// connection. stop() closes the socket at once: no grace, every stream
// fails with the cause.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/broadcast.hpp"
#include "core/spare_buffer.hpp"
#include "core/task_group.hpp"
#include "http/h2/session.hpp"
#include "http/http.hpp"
#include "tls/record_stream.hpp"

namespace marlevo::http::h2 {

using Clock = std::chrono::steady_clock;

struct DriverOptions {
  Clock::duration readIdle{0};     // 0: no PING health check
  Clock::duration pingTimeout = std::chrono::seconds(15);
  Clock::duration writeStall{0};   // 0: unbounded
  Clock::duration idle{0};         // 0: no idle limit
};

namespace errs {
const Error& pingTimeout();  // "http2: ping timeout"
const Error& writeStall();   // "http2: write stalled"
const Error& idle();         // "http2: idle connection closed"
const Error& peerClosed();   // "http2: connection closed by peer"
}  // namespace errs

// Rounds of gathering before a socket write.
inline constexpr int kGatherRounds = 64;

// The transport's reads and writes: an Asio stream's, or a TLS record
// stream's (which moves many records per system call).
template <class S>
asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> readSome(S& s, std::span<std::uint8_t> b) {
  co_return co_await s.async_read_some(asio::buffer(b.data(), b.size()), asio::as_tuple(asio::use_awaitable));
}
template <class S>
asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> writeAll(S& s, std::span<const std::uint8_t> b) {
  co_return co_await asio::async_write(s, asio::buffer(b.data(), b.size()), asio::as_tuple(asio::use_awaitable));
}
inline asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> readSome(tls::RecordStream& s,
                                                                                    std::span<std::uint8_t> b) {
  return s.readSome(b);
}
inline asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> writeAll(tls::RecordStream& s,
                                                                                    std::span<const std::uint8_t> b) {
  return s.writeAll(b);
}
// A transport that can wait for its peer before the reader holds a buffer
// (the record stream); on others the read itself waits, buffer in hand.
template <class S>
inline constexpr bool kWaitsUnbuffered = std::is_same_v<S, tls::RecordStream>;

// Bytes of one socket read; buffers up to kKeptBuffer stay while the
// connection idles, larger ones are let go.
inline constexpr std::size_t kReadBuffer = 64 * 1024;
inline constexpr std::size_t kKeptBuffer = 4 * 1024;

template <class S>
class Driver : public std::enable_shared_from_this<Driver<S>> {
 public:
  Driver(S& stream, DriverOptions options)
      : stream_(stream),
        options_(options),
        wake_(stream.get_executor()),
        stall_(stream.get_executor()),
        health_(stream.get_executor()) {}

  // The session's output hook; call on the connection loop.
  void onOutput() {
    if (stopped_) return;
    if (writing_) {
      // Fill the next buffer now so that waiting writers are released while
      // the current one is on the wire.
      if (out_.size() < kOutputHighWater) {
        if (auto st = session_->produce(out_); !st) stop(st.error());
      }
    } else if (waiting_) {
      wake_.notify();
    }
  }
  void onPingAck() { pingOutstanding_ = false; }

  // Runs the connection until it ends; returns why. `prefix` holds bytes
  // already read from the socket.
  asio::awaitable<Error> run(std::shared_ptr<Session> session, std::span<const std::uint8_t> prefix = {}) {
    session_ = std::move(session);
    auto self = this->shared_from_this();
    lastRecv_ = Clock::now();
    idleSince_ = lastRecv_;
    loops_.spawn(stream_.get_executor(), writeLoop());
    loops_.spawn(stream_.get_executor(), healthLoop());
    if (!prefix.empty()) {
      if (auto st = session_->receive(prefix); !st) stop(st.error());
    }
    co_await readLoop();
    stop(errs::peerClosed());
    co_await loops_.join();
    co_return cause_;
  }

  // Ends the connection at once (connection loop).
  void stop(const Error& cause) {
    if (stopped_) return;
    stopped_ = true;
    cause_ = cause;
    boost::system::error_code ec;
    stream_.lowest_layer().close(ec);
    wake_.notify();
    stall_.cancel();
    health_.cancel();
    if (session_) session_->close(cause);
  }
  bool stopped() const { return stopped_; }

 private:
  asio::awaitable<void> readLoop() {
    while (!stopped_) {
      if (!in_) {
        if constexpr (kWaitsUnbuffered<S>) {
          boost::system::error_code waited = co_await stream_.waitReadable();
          if (stopped_) co_return;
          if (waited) {
            stop(errs::peerClosed());
            co_return;
          }
        }
        in_ = SpareBlock<Driver>::take(kReadBuffer);
      }
      auto [ec, n] = co_await readSome(stream_, std::span<std::uint8_t>(in_.get(), kReadBuffer));
      if (stopped_) co_return;
      if (ec) {
        stop(errs::peerClosed());
        co_return;
      }
      lastRecv_ = Clock::now();
      if (auto st = session_->receive({in_.get(), n}); !st) {
        stop(st.error());
        co_return;
      }
      // A read short of the buffer took all there was: the next wait for
      // the peer holds no buffer.
      if (kWaitsUnbuffered<S> && n < kReadBuffer) SpareBlock<Driver>::give(std::move(in_), kReadBuffer);
    }
  }

  asio::awaitable<void> writeLoop() {
    auto self = this->shared_from_this();
    while (!stopped_) {
      if (out_.size() < kOutputHighWater) {
        if (auto st = session_->produce(out_); !st) {
          stop(st.error());
          co_return;
        }
      }
      if (out_.empty()) {
        if (!session_->wantsIO()) {
          stop(errs::peerClosed());
          co_return;
        }
        waiting_ = true;
        // Nothing to send: an idle connection keeps no large buffers.
        if (sending_.capacity() > kKeptBuffer) SpareVector::give(sending_);
        if (out_.capacity() > kKeptBuffer) SpareVector::give(out_);
        co_await wake_.wait();
        waiting_ = false;
        continue;
      }
      // Writers released by the last produce() may hand over their next
      // bytes within a turn or two of the loop: gather them, so that one
      // socket write (and one TLS record) carries many frames.
      for (int round = 0; round < kGatherRounds && out_.size() < kOutputHighWater; ++round) {
        std::size_t before = out_.size();
        co_await asio::post(stream_.get_executor(), asio::use_awaitable);
        co_await asio::post(stream_.get_executor(), asio::use_awaitable);
        if (stopped_) co_return;
        if (auto st = session_->produce(out_); !st) {
          stop(st.error());
          co_return;
        }
        if (out_.size() == before) break;
      }
      std::swap(out_, sending_);
      writing_ = true;
      if (options_.writeStall > Clock::duration::zero()) {
        stall_.expires_after(options_.writeStall);
        stall_.async_wait([weak = std::weak_ptr<Driver>(self)](boost::system::error_code ec) {
          if (ec) return;
          if (auto d = weak.lock()) d->stop(errs::writeStall());
        });
      }
      auto [ec, n] = co_await writeAll(stream_, std::span<const std::uint8_t>(sending_));
      stall_.cancel();
      writing_ = false;
      sending_.clear();
      if (ec) {
        stop(errs::peerClosed());
        co_return;
      }
    }
  }

  Clock::duration tick() const {
    Clock::duration t = std::chrono::seconds(1);
    for (Clock::duration d : {options_.readIdle, options_.pingTimeout, options_.idle}) {
      if (d > Clock::duration::zero()) t = std::min(t, std::max<Clock::duration>(d / 4, std::chrono::milliseconds(5)));
    }
    return t;
  }

  asio::awaitable<void> healthLoop() {
    const Clock::duration step = tick();
    while (!stopped_) {
      health_.expires_after(step);
      co_await health_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (stopped_) co_return;
      Clock::time_point now = Clock::now();
      if (pingOutstanding_) {
        if (now >= pingDeadline_) {
          stop(errs::pingTimeout());
          co_return;
        }
      } else if (options_.readIdle > Clock::duration::zero() && now - lastRecv_ >= options_.readIdle) {
        pingOutstanding_ = true;
        pingDeadline_ = now + options_.pingTimeout;
        session_->submitPing();
      }
      if (options_.idle > Clock::duration::zero()) {
        if (session_->openStreams() > 0) {
          idleSince_ = now;
        } else if (now - idleSince_ >= options_.idle) {
          stop(errs::idle());
          co_return;
        }
      }
    }
  }

  S& stream_;
  DriverOptions options_;
  std::shared_ptr<Session> session_;
  Broadcast wake_;
  asio::steady_timer stall_;
  asio::steady_timer health_;
  // The writer and the health check, which run() waits for.
  TaskGroup loops_;
  std::unique_ptr<std::uint8_t[]> in_;  // null while waiting for the peer
  std::vector<std::uint8_t> out_;
  std::vector<std::uint8_t> sending_;
  bool writing_ = false;
  bool waiting_ = false;
  bool stopped_ = false;
  bool pingOutstanding_ = false;
  Clock::time_point lastRecv_;
  Clock::time_point idleSince_;
  Clock::time_point pingDeadline_;
  Error cause_;
};

}  // namespace marlevo::http::h2
