// One request stream of an HTTP/3 connection, as both ends keep it: its
// head, its body buffers in both directions, its HTTP datagrams and its
// deadlines, and the operations on it that any thread may call (they hop
// onto the connection's loop). Internal to src/http.
#pragma once

#include "http/h3/channel.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "core/byte_ring.hpp"
#include "core/context.hpp"
#include "http/http.hpp"
#include "quic/buffer_ring.hpp"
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
asio::awaitable<Status> receiveDatagrams(std::shared_ptr<quic::Connection> conn, std::shared_ptr<StreamState> st,
                                         Context ctx, std::size_t max, DatagramSink& sink);

// Session::abort from any thread.
void resetStream(const std::shared_ptr<quic::Connection>& conn, const std::shared_ptr<StreamState>& st,
                 std::uint64_t code);
// Session::sendDatagram from any thread. From another one the parts are
// copied for the hop, and what the loop then makes of them is not reported.
Status sendDatagram(const std::shared_ptr<quic::Connection>& conn, const std::shared_ptr<StreamState>& st,
                    std::span<const std::span<const std::uint8_t>> parts);
// Session::maxDatagramSize, 0 without a session (loop only).
std::size_t maxDatagramSize(const quic::Connection& conn, const StreamState& st);

// Runs `fn` at once when on `ex`'s loop, else posts it there.
template <class Fn>
void runOnLoop(const asio::any_io_executor& ex, Fn fn);

// Runs `fn` (a coroutine lambda) on `ex`'s loop: directly when already
// there, else hopping there and back. `fn` is kept in this frame, so its
// captures outlive the coroutine it makes; no std::function, so a datagram
// read allocates nothing.
template <class T, class Fn>
asio::awaitable<T> onLoop(asio::any_io_executor ex, Fn fn);

}  // namespace marlevo::http::h3::detail

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace marlevo::http::h3::detail {

inline bool inLoop(const asio::any_io_executor& ex) {
  if (auto* io = ex.target<asio::io_context::executor_type>()) return io->running_in_this_thread();
  return false;
}

template <class Fn>
void runOnLoop(const asio::any_io_executor& ex, Fn fn) {
  if (inLoop(ex)) fn();
  else asio::post(ex, std::move(fn));
}

template <class T, class Fn>
asio::awaitable<T> onLoop(asio::any_io_executor ex, Fn fn) {
  if (inLoop(ex)) co_return co_await fn();
  co_return co_await asio::co_spawn(ex, fn(), asio::use_awaitable);
}

}  // namespace marlevo::http::h3::detail
