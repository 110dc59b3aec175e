// One HTTP/3 connection: nghttp3 as the QUIC connection's application, the
// SETTINGS shim, per-stream buffers and HTTP datagram routing. Internal to
// the HTTP/3 server and client; everything runs on the connection's loop.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <nghttp3/nghttp3.h>

#include <boost/asio/steady_timer.hpp>

#include "http/h3.hpp"
#include "http/h3_settings.hpp"
#include "core/byte_ring.hpp"
#include "quic/connection.hpp"

namespace marlevo::http::h3::detail {

// Request or response body bytes buffered per direction. The receive side
// never holds more than the QUIC stream window; the send side makes a
// writer wait when full.
inline constexpr std::size_t kBodySendBuffer = 128 * 1024;
// HTTP datagrams waiting for their stream's reader; more are dropped.
inline constexpr std::size_t kStreamDatagrams = 128;

struct StreamState {
  StreamState(std::int64_t id, std::size_t rxCap, Context parent, asio::any_io_executor ex)
      : id(id), rx(rxCap), tx(kBodySendBuffer), dgrams(kStreamDatagrams), ctx(parent.child()), deadline(ex) {}
  std::int64_t id;
  // Head received: a request's pseudo-header fields or a response's status.
  std::string method, path, scheme, authority, protocol;
  int status = 0;
  Headers headers;
  std::size_t headerBytes = 0;
  bool headerTooLarge = false;
  bool headDone = false;
  // Body received.
  ByteRing rx;
  bool rxEnd = false;
  bool readClosed = false;
  // Body to send; txGiven bytes of it are with nghttp3 until acknowledged.
  ByteRing tx;
  std::size_t txGiven = 0;
  bool txEnd = false;
  bool submitted = false;
  // Set once the stream is unusable: reset by the peer, closed, aborted.
  Error error;
  bool closed = false;
  quic::BufferRing dgrams;
  std::uint64_t dgramsDropped = 0;
  // Ends when the stream closes or is aborted.
  Context ctx;
  // Read and write deadlines (ResponseWriter) abort the stream.
  std::optional<std::chrono::steady_clock::time_point> readDeadline, writeDeadline;
  asio::steady_timer deadline;
};

class Session final : public quic::Application {
 public:
  struct Options {
    bool server = false;
    std::size_t maxHeaderBytes = 16384;
    // Server: a request head is complete.
    std::function<void(const std::shared_ptr<StreamState>&)> onRequest;
    // The parent of every stream's context.
    Context context = Context::background();
  };
  Session(quic::Connection& conn, Options options);
  ~Session() override;

  static Session* of(const quic::Connection& c) { return dynamic_cast<Session*>(c.application()); }

  // quic::Application
  Status onHandshakeDone() override;
  Status onStreamData(std::int64_t id, std::span<const std::uint8_t> data, bool fin) override;
  Status onStreamAcked(std::int64_t id, std::uint64_t bytes) override;
  Status onStreamClosed(std::int64_t id, std::optional<std::uint64_t> appError) override;
  Status onStreamReset(std::int64_t id, std::uint64_t appError) override;
  Status onStopSending(std::int64_t id, std::uint64_t appError) override;
  void onWritable(std::int64_t id) override;
  Status onDatagram(std::span<const std::uint8_t> data) override;
  Pending pending(std::span<ngtcp2_vec> vecs) override;
  Status wrote(std::int64_t id, std::size_t bytes, bool fin) override;
  void blocked(std::int64_t id, bool shut) override;
  void onClosed(const Error& cause) override;

  bool started() const { return h3_ != nullptr; }
  const std::optional<Settings>& peerSettings() const { return shim_.peer(); }
  asio::awaitable<Result<Settings>> waitPeerSettings(Context ctx);
  bool datagramsNegotiated() const;
  quic::Connection& connection() { return conn_; }
  const Options& options() const { return options_; }

  // Client: opens a stream and submits the request head.
  Result<std::shared_ptr<StreamState>> submitRequest(const ClientRequest& req);
  // Server: submits the response head (once).
  Status submitResponse(StreamState& st, int status, const Headers& headers);
  // More body bytes or the end of the body are ready for nghttp3.
  void resume(StreamState& st);
  // Aborts a stream in both directions with `code`, its error set to `err`.
  void abort(StreamState& st, std::uint64_t code, Error err);
  // The reader took `n` body bytes: widen the QUIC windows.
  void consumed(StreamState& st, std::size_t n);
  Status sendDatagram(StreamState& st, std::span<const std::span<const std::uint8_t>> parts);
  std::size_t maxDatagramSize(const StreamState& st) const;
  void armDeadline(const std::shared_ptr<StreamState>& st);

  std::shared_ptr<StreamState> find(std::int64_t id) const;

 private:
  struct Callbacks;
  std::shared_ptr<StreamState> add(std::int64_t id);
  Status fatal(std::uint64_t code, Error err);

  quic::Connection& conn_;
  Options options_;
  nghttp3_conn* h3_ = nullptr;
  SettingsShim shim_;
  std::unordered_map<std::int64_t, std::shared_ptr<StreamState>> streams_;
  std::unordered_set<std::int64_t> blocked_;
};

// The received body of a stream, as the handler interface's Body.
class StreamBody final : public Body {
 public:
  StreamBody(std::shared_ptr<quic::Connection> conn, std::shared_ptr<StreamState> st)
      : conn_(std::move(conn)), st_(std::move(st)) {}
  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> out) override;
  void close() override;

 private:
  std::shared_ptr<quic::Connection> conn_;
  std::shared_ptr<StreamState> st_;
};

// Stream operations shared by both ends; each hops onto the loop.
asio::awaitable<Result<std::size_t>> writeBody(std::shared_ptr<quic::Connection> conn,
                                               std::shared_ptr<StreamState> st, std::span<const std::uint8_t> data);
asio::awaitable<Status> receiveDatagram(std::shared_ptr<quic::Connection> conn, std::shared_ptr<StreamState> st,
                                        Context ctx, Bytes& out);

// Session::abort from any thread.
void resetStream(const std::shared_ptr<quic::Connection>& conn, const std::shared_ptr<StreamState>& st,
                 std::uint64_t code);

// Runs `fn` (a coroutine lambda) on `ex`'s loop: directly when already
// there, else hopping there and back. `fn` is kept in this frame, so its
// captures outlive the coroutine it makes; no std::function, so a datagram
// read allocates nothing.
template <class T, class Fn>
asio::awaitable<T> onLoop(asio::any_io_executor ex, Fn fn);

}  // namespace marlevo::http::h3::detail

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace marlevo::http::h3::detail {

inline bool inLoop(const asio::any_io_executor& ex) {
  if (auto* io = ex.target<asio::io_context::executor_type>()) return io->running_in_this_thread();
  return false;
}

template <class T, class Fn>
asio::awaitable<T> onLoop(asio::any_io_executor ex, Fn fn) {
  if (inLoop(ex)) co_return co_await fn();
  co_return co_await asio::co_spawn(ex, fn(), asio::use_awaitable);
}

}  // namespace marlevo::http::h3::detail
