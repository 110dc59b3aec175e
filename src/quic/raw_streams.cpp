// The default application of a connection: raw QUIC streams read and
// written by coroutines (Stream), and datagrams queued for a reader. Every
// waiter re-checks its state on the connection's changed() broadcast.
#include <algorithm>
#include <deque>
#include <map>
#include <unordered_set>

#include "core/byte_ring.hpp"
#include "quic/connection.hpp"

namespace marlevo::quic {

namespace {

Error streamResetError(std::uint64_t code) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "stream reset by peer with code 0x%llx", static_cast<unsigned long long>(code));
  return Error::make(buf);
}

}  // namespace

struct Stream::State {
  explicit State(std::int64_t i, std::size_t rxCap, std::size_t txCap) : id(i), rx(rxCap), tx(txCap) {}
  std::int64_t id;
  ByteRing rx;
  bool rxFin = false;
  std::optional<std::uint64_t> rxReset;
  ByteRing tx;
  std::size_t txSent = 0;  // bytes at the front of tx already in packets
  bool finQueued = false;
  bool finSent = false;
  std::optional<std::uint64_t> stopSending;
  bool closed = false;
};

// Bytes a raw stream buffers for sending before write() waits.
constexpr std::size_t kStreamSendBuffer = 256 * 1024;

class Connection::RawStreams final : public Application {
 public:
  explicit RawStreams(Connection& c) : c_(c), dgramIn_(kDatagramReceiveQueue) {}

  std::shared_ptr<Stream::State> add(std::int64_t id) {
    std::size_t rxCap = std::max(c_.config_.streamWindow, c_.config_.maxStreamWindow);
    auto st = std::make_shared<Stream::State>(id, rxCap, kStreamSendBuffer);
    streams_[id] = st;
    return st;
  }
  std::shared_ptr<Stream::State> find(std::int64_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }
  void markReady(std::int64_t id) {
    if (std::find(ready_.begin(), ready_.end(), id) == ready_.end()) ready_.push_back(id);
  }

  void onStreamOpened(std::int64_t id) override {
    if (!find(id)) {
      add(id);
      incoming_.push_back(id);
      c_.changed_.notify();
    }
  }
  Status onStreamData(std::int64_t id, std::span<const std::uint8_t> data, bool fin) override {
    auto st = find(id);
    if (!st) {
      onStreamOpened(id);
      st = find(id);
    }
    if (st->rx.push(data) != data.size()) return fail("stream receive buffer overflow");
    if (fin) st->rxFin = true;
    c_.changed_.notify();
    return {};
  }
  Status onStreamAcked(std::int64_t id, std::uint64_t bytes) override {
    if (auto st = find(id)) {
      std::size_t n = std::min<std::size_t>(bytes, st->txSent);
      st->tx.drop(n);
      st->txSent -= n;
      c_.changed_.notify();
    }
    return {};
  }
  Status onStreamClosed(std::int64_t id, std::optional<std::uint64_t>) override {
    if (auto st = find(id)) {
      st->closed = true;
      streams_.erase(id);
      c_.changed_.notify();
    }
    return {};
  }
  Status onStreamReset(std::int64_t id, std::uint64_t code) override {
    if (auto st = find(id)) st->rxReset = code;
    c_.changed_.notify();
    return {};
  }
  Status onStopSending(std::int64_t id, std::uint64_t code) override {
    if (auto st = find(id)) st->stopSending = code;
    c_.changed_.notify();
    return {};
  }
  void onWritable(std::int64_t id) override {
    if (id >= 0) {
      if (blocked_.erase(id)) markReady(id);
    } else {
      for (std::int64_t b : blocked_) markReady(b);
      blocked_.clear();
    }
  }
  Status onDatagram(std::span<const std::uint8_t> data) override {
    c_.countReceivedDatagram(dgramIn_.push(data));
    return {};
  }

  Pending pending(std::span<ngtcp2_vec> vecs) override {
    while (!ready_.empty()) {
      std::int64_t id = ready_.front();
      auto st = find(id);
      bool finDue = st && st->finQueued && !st->finSent;
      if (!st || st->closed || st->stopSending || (st->txSent >= st->tx.size() && !finDue)) {
        ready_.pop_front();
        continue;
      }
      std::span<const std::uint8_t> p[2];
      std::size_t n = st->tx.pieces(st->txSent, p);
      for (std::size_t i = 0; i < n && i < vecs.size(); ++i) {
        vecs[i].base = const_cast<std::uint8_t*>(p[i].data());
        vecs[i].len = p[i].size();
      }
      return Pending{id, std::min(n, vecs.size()), finDue};
    }
    return {};
  }
  Status wrote(std::int64_t id, std::size_t bytes, bool fin) override {
    if (auto st = find(id)) {
      st->txSent += bytes;
      if (fin) st->finSent = true;
    }
    return {};
  }
  void blocked(std::int64_t id, bool shut) override {
    ready_.erase(std::remove(ready_.begin(), ready_.end(), id), ready_.end());
    if (auto st = find(id); st && !shut && !st->closed && !st->stopSending) blocked_.insert(id);
  }
  void onClosed(const Error&) override { c_.changed_.notify(); }

  std::map<std::int64_t, std::shared_ptr<Stream::State>> streams_;
  std::deque<std::int64_t> incoming_;
  std::deque<std::int64_t> ready_;
  std::unordered_set<std::int64_t> blocked_;
  Connection& c_;
  BufferRing dgramIn_;
};

Stream::Stream(std::shared_ptr<Connection> conn, std::shared_ptr<State> state, std::int64_t id)
    : conn_(std::move(conn)), state_(std::move(state)), id_(id) {}
Stream::~Stream() = default;

asio::awaitable<Result<std::size_t>> Stream::read(Context ctx, std::span<std::uint8_t> out) {
  for (;;) {
    if (!state_->rx.empty()) {
      std::size_t n = state_->rx.pop(out);
      conn_->consume(id_, n);
      conn_->scheduleWrite();
      co_return n;
    }
    if (state_->rxFin) co_return fail(marlevo::errs::eof());
    if (state_->rxReset) co_return fail(streamResetError(*state_->rxReset));
    if (conn_->closed()) co_return fail(conn_->context().cause());
    if (auto s = co_await conn_->changed().wait(ctx); !s) co_return fail(s.error());
  }
}

asio::awaitable<Status> Stream::write(Context ctx, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    if (conn_->closed()) co_return fail(conn_->context().cause());
    if (state_->stopSending) co_return fail(streamResetError(*state_->stopSending));
    if (state_->closed || state_->finQueued) co_return fail(marlevo::errs::closed());
    std::size_t n = state_->tx.push(data);
    data = data.subspan(n);
    if (n) {
      conn_->raw_->markReady(id_);
      conn_->scheduleWrite();
    }
    if (!data.empty()) {
      if (auto s = co_await conn_->changed().wait(ctx); !s) co_return fail(s.error());
    }
  }
  co_return Status{};
}

Status Stream::finish() {
  if (conn_->closed()) return fail(conn_->context().cause());
  if (state_->closed) return fail(marlevo::errs::closed());
  state_->finQueued = true;
  conn_->raw_->markReady(id_);
  conn_->scheduleWrite();
  return {};
}

void Stream::reset(std::uint64_t code) {
  if (!state_->closed) conn_->shutdownStream(id_, code);
}

void Connection::useRawStreams() {
  auto raw = std::make_shared<RawStreams>(*this);
  raw_ = raw.get();
  app_ = std::move(raw);
}

asio::awaitable<Status> Connection::receiveDatagram(Context ctx, Bytes& out) {
  if (!raw_) co_return fail("datagrams go to the application");
  auto self = shared_from_this();
  for (;;) {
    if (!raw_->dgramIn_.empty()) {
      raw_->dgramIn_.pop(&out);
      co_return Status{};
    }
    if (closed_) co_return fail(ctx_.cause());
    if (auto s = co_await changed_.wait(ctx); !s) co_return s;
  }
}

asio::awaitable<Result<std::shared_ptr<Stream>>> Connection::openStream(Context ctx, bool bidi) {
  if (!raw_) co_return fail("streams belong to the application");
  auto self = shared_from_this();
  for (;;) {
    if (closed_) co_return fail(ctx_.cause());
    if (appStarted_) {
      std::int64_t id = -1;
      int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
      if (rv == 0) {
        auto st = raw_->add(id);
        co_return std::shared_ptr<Stream>(new Stream(self, st, id));
      }
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return fail(std::string("opening stream failed: ") + ngtcp2_strerror(rv));
    }
    if (auto s = co_await changed_.wait(ctx); !s) co_return fail(s.error());
  }
}

asio::awaitable<Result<std::shared_ptr<Stream>>> Connection::acceptStream(Context ctx) {
  if (!raw_) co_return fail("streams belong to the application");
  auto self = shared_from_this();
  for (;;) {
    while (!raw_->incoming_.empty()) {
      std::int64_t id = raw_->incoming_.front();
      raw_->incoming_.pop_front();
      if (auto st = raw_->find(id)) co_return std::shared_ptr<Stream>(new Stream(self, st, id));
    }
    if (closed_) co_return fail(ctx_.cause());
    if (auto s = co_await changed_.wait(ctx); !s) co_return fail(s.error());
  }
}

}  // namespace marlevo::quic
