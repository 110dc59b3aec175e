// The write pass of a connection and its timer: queued datagrams first,
// then the application's stream data, each packet filled as far as it
// goes, a batch leaving in one system call; then the timer is set to
// ngtcp2's next expiry (loss recovery, pacing, keep-alive, idle timeout).
#include <algorithm>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "quic/connection.hpp"

namespace marlevo::quic {

void Connection::scheduleWrite() {
  if (writeScheduled_ || closed_) return;
  writeScheduled_ = true;
  // Posted twice, so that what else is ready on the loop (more datagrams,
  // more received packets) goes first and the write carries more at once.
  asio::post(executor_, [self = shared_from_this()] {
    asio::post(self->executor_, [self] {
      self->writeScheduled_ = false;
      self->writeNow();
    });
  });
}

// One write pass's packets. A pass fills its loop's own batch and sends it
// before it returns, so an idle connection holds no packet buffers; only
// the packets a full socket did not take are copied into one of the
// connection's own, until they are sent.
Connection::SendBatch& Connection::loopBatch(std::size_t bytes) {
  static thread_local SendBatch batch;
  if (batch.bytes.size() < bytes) batch.bytes.resize(bytes);
  return batch;
}

// Sends b's pending packets; false when the socket is full (or the
// connection failed: closed_).
bool Connection::sendBatch(SendBatch& b) {
  while (pendingCount_ > 0) {
    // Runs of packets for one destination (a path being validated may get
    // its own).
    std::size_t run = 1;
    while (run < pendingCount_ && b.dest[pendingFrom_ + run] == b.dest[pendingFrom_]) ++run;
    auto sent = socket().send(b.dest[pendingFrom_], std::span<const OutPacket>(b.packets + pendingFrom_, run));
    if (!sent) {
      terminate(sent.error(), nullptr);
      return false;
    }
    pendingFrom_ += sent->packets;
    pendingCount_ -= sent->packets;
    if (sent->blocked) return false;
  }
  pendingFrom_ = 0;
  return true;
}

// Keeps the unsent rest of the loop's batch and waits until the socket
// can take more.
void Connection::keepBlocked(const SendBatch& b) {
  if (&b != blocked_.get()) {
    auto kept = std::make_unique<SendBatch>();
    std::size_t total = 0;
    for (std::size_t i = 0; i < pendingCount_; ++i) total += b.packets[pendingFrom_ + i].size;
    kept->bytes.resize(total);
    std::size_t at = 0;
    for (std::size_t i = 0; i < pendingCount_; ++i) {
      const OutPacket& p = b.packets[pendingFrom_ + i];
      std::memcpy(kept->bytes.data() + at, p.data, p.size);
      kept->packets[i] = {kept->bytes.data() + at, p.size};
      kept->dest[i] = b.dest[pendingFrom_ + i];
      at += p.size;
    }
    pendingFrom_ = 0;
    blocked_ = std::move(kept);
  }
  sendBlocked_ = true;
  asio::co_spawn(
      executor_,
      [self = shared_from_this()]() -> asio::awaitable<void> {
        co_await self->socket().waitWritable(self->ctx_);
        self->sendBlocked_ = false;
        self->writeNow();
      },
      asio::detached);
}

// Sends packets left over from a blocked send; false while still blocked.
bool Connection::flushPending() {
  if (!blocked_) return true;
  if (sendBatch(*blocked_)) {
    blocked_.reset();
    return true;
  }
  if (!closed_) keepBlocked(*blocked_);
  return false;
}

SockAddr Connection::destinationOf(const ngtcp2_path& path) const {
  if (path.remote.addrlen == 0 || path.remote.addrlen > sizeof(sockaddr_storage)) return remote_;
  SockAddr a;
  std::memcpy(&a.storage, path.remote.addr, path.remote.addrlen);
  a.len = path.remote.addrlen;
  return a;
}

void Connection::writeNow() {
  if (closed_ || !conn_ || sendBlocked_) return;
  if (!flushPending()) return;
  std::uint64_t ts = now();
  std::size_t quantum = ngtcp2_conn_get_send_quantum(conn_);
  std::size_t maxPackets = std::clamp<std::size_t>(quantum / packetSize_, 1, kSendBatch);
  std::size_t count = 0;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_vec vecs[16];
  SendBatch& batch = loopBatch(packetSize_ * kSendBatch);
  for (int guard = 0; count < maxPackets && guard < 8192; ++guard) {
    std::uint8_t* dest = batch.bytes.data() + count * packetSize_;
    ngtcp2_ssize nwrite;
    if (!dgramOut_.empty()) {
      Bytes& d = dgramOut_.front();
      ngtcp2_vec v{d.data(), d.size()};
      int accepted = 0;
      nwrite = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, dest, packetSize_, &accepted,
                                           NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &v, 1, ts);
      if (accepted) {
        dgramOut_.pop();
        ++dgramStats_.sent;
      }
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
      if (nwrite == NGTCP2_ERR_INVALID_ARGUMENT || nwrite == NGTCP2_ERR_INVALID_STATE) {
        // The peer's limit changed under us: this datagram can never go.
        if (!accepted) {
          dgramOut_.pop();
          ++dgramStats_.dropped;
        }
        continue;
      }
      if (nwrite < 0) {
        handleLibError(static_cast<int>(nwrite));
        return;
      }
      if (nwrite == 0) break;
      batch.packets[count] = {dest, static_cast<std::size_t>(nwrite)};
      batch.dest[count] = destinationOf(ps.path);
      ++count;
      continue;
    }
    Application::Pending p = app_->pending(vecs);
    if (closed_) return;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    if (p.stream >= 0) flags |= NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (p.fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    std::size_t total = 0;
    for (std::size_t i = 0; i < p.count; ++i) total += vecs[i].len;
    ngtcp2_ssize ndatalen = -1;
    nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, dest, packetSize_, &ndatalen, flags, p.stream, vecs,
                                       p.count, ts);
    // Tells the application what went into the packet; false once that
    // failed the connection.
    auto taken = [&] {
      Status s = app_->wrote(p.stream, static_cast<std::size_t>(ndatalen),
                             p.fin && static_cast<std::size_t>(ndatalen) == total);
      if (s) return true;
      callbackFailure_ = s.error();
      handleLibError(NGTCP2_ERR_CALLBACK_FAILURE);
      return false;
    };
    if (nwrite < 0) {
      switch (nwrite) {
        case NGTCP2_ERR_WRITE_MORE:
          if (!taken()) return;
          continue;
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
          app_->blocked(p.stream, false);
          continue;
        case NGTCP2_ERR_STREAM_SHUT_WR:
        case NGTCP2_ERR_STREAM_NOT_FOUND:
          app_->blocked(p.stream, true);
          continue;
        default:
          handleLibError(static_cast<int>(nwrite));
          return;
      }
    }
    if (p.stream >= 0 && ndatalen >= 0 && !taken()) return;
    if (nwrite == 0) break;
    batch.packets[count] = {dest, static_cast<std::size_t>(nwrite)};
    batch.dest[count] = destinationOf(ps.path);
    ++count;
  }
  if (count > 0) {
    for (std::size_t i = 0; i < count; ++i) unpacedBytes_ += batch.packets[i].size;
    if (pacingDue()) {
      ngtcp2_conn_update_pkt_tx_time(conn_, ts);
      unpacedBytes_ = 0;
    }
    pendingFrom_ = 0;
    pendingCount_ = count;
    if (!sendBatch(batch)) {
      if (!closed_) keepBlocked(batch);
      return;
    }
  }
  armTimer();
  if (count == maxPackets) scheduleWrite();
}

// Pacing spaces what was sent since the last update over the time the
// congestion controller's rate needs for it. Spacing every batch would wake
// the loop (and move its timer) thousands of times a second, so the update
// waits until a millisecond's worth has gone out, which is then sent as one
// burst, as other QUIC stacks do.
bool Connection::pacingDue() const {
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(conn_, &cs);
  double rate = cs.pacing_rate;  // bytes per nanosecond
  if (rate <= 0 && cs.smoothed_rtt > 0) rate = double(cs.cwnd) / double(cs.smoothed_rtt);
  if (rate <= 0) return true;
  return double(unpacedBytes_) >= rate * double(kPacingGranularity.count());
}

void Connection::armTimer() {
  if (closed_) return;
  std::uint64_t expiry = ngtcp2_conn_get_expiry(conn_);
  // Every packet moves ngtcp2's expiry, and moving the timer costs the loop
  // a system call (its timerfd). So a wait that ends no later than needed
  // stays: waking early only handles nothing and arms the timer again.
  if (expiry == UINT64_MAX || (timerArmed_ && armedExpiry_ <= expiry)) return;
  armedExpiry_ = expiry;
  timerArmed_ = true;
  std::uint64_t t = now();
  timer_.expires_after(std::chrono::nanoseconds(expiry > t ? expiry - t : 0));
  timer_.async_wait([w = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = w.lock()) {
      self->timerArmed_ = false;
      self->onTimer();
    }
  });
}

void Connection::onTimer() {
  if (closed_) return;
  int rv = ngtcp2_conn_handle_expiry(conn_, now());
  if (rv != 0) {
    handleLibError(rv);
    return;
  }
  writeNow();
}

}  // namespace marlevo::quic
