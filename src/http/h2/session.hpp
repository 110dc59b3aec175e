// HTTP/2 over nghttp2, without I/O: a Session turns received bytes into
// streams and streams into bytes to send; a driver (h2/driver.hpp) moves
// those bytes over a socket and runs the timers.
//
// Threads. A Session and everything it calls into nghttp2 run on its
// connection's loop. A Stream's user side (read, write, close, reset) may
// run on any thread: it works on the stream's own state under the stream's
// mutex and posts whatever needs nghttp2 to the connection's loop; waiters
// are resumed by posting to their own executors.
//
// Data path, per DATA frame sent:
//   1. write() parks the caller with its span as the stream's pending data
//      and posts a resume of the stream's data provider.
//   2. The driver's produce() runs nghttp2_session_send; the provider commits
//      up to one frame of the span without copying (NO_COPY), and the
//      send-data callback copies frame header and payload straight into the
//      driver's output buffer, which goes out in one socket write.
//   3. Once the span is fully taken the writer resumes: its buffer is free.
// Received DATA is appended to the stream's ring; read() takes it and the
// window is given back (nghttp2_session_consume) once enough was read, so a
// slow reader holds the peer back instead of growing memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/context.hpp"
#include "core/parked.hpp"
#include "core/byte_ring.hpp"
#include "http/headers.hpp"

struct nghttp2_session;

namespace marlevo::http::h2 {

struct Settings {
  // Advertised: the most streams the peer may open at once.
  std::uint32_t maxConcurrentStreams = 100;
  // Limit of a received header block: names, values and 32 bytes per field.
  std::size_t maxHeaderListBytes = 16384;
  // Receive windows.
  std::int32_t streamWindow = 1 << 20;
  std::int32_t connectionWindow = 1 << 20;
};

// The driver stops producing once this much output is waiting.
inline constexpr std::size_t kOutputHighWater = 64 * 1024;
// A reader gives window back after taking this many bytes.
inline constexpr std::size_t kConsumeBatch = 16 * 1024;
// Server: after a response that ends before its request body, how much
// more of the body is read and dropped, and for how long, before the client
// is told to stop sending it.
inline constexpr std::size_t kDrainBytes = 64 * 1024;
inline constexpr std::chrono::milliseconds kDrainTime{1000};

class Session;

// One exchange. Received head fields are written by the connection loop
// before the stream is handed out and are read-only afterwards.
class Stream : public std::enable_shared_from_this<Stream> {
 public:
  struct Head {
    std::string method, scheme, authority, path, protocol;
    int status = 0;
    Headers fields;
    std::size_t bytes = 0;
    bool tooLarge = false;
  };

  explicit Stream(const std::shared_ptr<Session>& session);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  std::int32_t id() const { return id_; }
  const Head& head() const { return head_; }

  // ---- User side (any thread) ----
  // Received body bytes: at least one, or eof() once the peer ended the
  // stream, or the error that ended it.
  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> out);
  // Stops reading; buffered and later data is dropped, reads fail.
  void closeBody();
  // Received body bytes a read takes without waiting.
  std::size_t buffered() const;
  // Sends `data` as DATA frames; returns once all of it was taken.
  asio::awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> data);
  // Ends the sending side after what was written (END_STREAM).
  void endWrite();
  // Resets the stream with `code`; reads and writes fail with `cause`.
  void reset(Error cause, std::uint32_t code);
  // Waits until the stream's HEADERS frame was handed to the socket.
  asio::awaitable<Status> awaitHeadersSent();
  // Client: waits for the final response head.
  asio::awaitable<Status> awaitHead();
  // The error that ends writing, if any.
  Error writeError() const;
  // True once the stream is closed in both directions.
  bool closed() const;

  // Called on the connection loop when the stream closes.
  std::function<void()> onClose;

  // Server: a deadline for reading the request body (read) or for sending
  // the response (!read); passing it resets the stream and fails both
  // directions with errs::deadline(). nullopt clears. Connection loop.
  void armDeadline(bool read, std::optional<std::chrono::steady_clock::time_point> at);

 private:
  friend class Session;

  // Connection-loop side.
  void failAll(const Error& cause);
  void postConsume();
  void expire(bool read);
  void cancelTimers();

  // Weak: the session owns its streams, not the other way round.
  std::weak_ptr<Session> session_;
  std::int32_t id_ = -1;
  Head head_;

  mutable std::mutex mu_;
  // Inbound.
  ByteRing in_;
  bool inEnd_ = false;
  Error inErr_;
  bool bodyClosed_ = false;
  std::size_t unconsumed_ = 0;
  bool consumePosted_ = false;
  Parked reader_;
  // Outbound.
  const std::uint8_t* outData_ = nullptr;
  std::size_t outLen_ = 0;
  std::size_t outOff_ = 0;
  bool outEnd_ = false;
  bool outDone_ = false;  // END_STREAM sent
  Error outErr_;
  bool headersSent_ = false;
  Parked writer_;
  // Response head (client).
  bool headReady_ = false;
  Error headErr_;
  Parked headWaiter_;
  bool closed_ = false;
  // Connection loop only.
  bool deferred_ = false;
  // Server: the response ended before the request body did; bytes of the
  // body still dropped before the client is told to stop.
  std::optional<std::size_t> draining_;
  std::unique_ptr<asio::steady_timer> readTimer_;
  std::unique_ptr<asio::steady_timer> writeTimer_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  enum class Role : std::uint8_t { client, server };

  struct Hooks {
    // Server: a request head is complete; the stream is ready for a handler.
    std::function<void(std::shared_ptr<Stream>)> onRequest;
    // There may be output to produce; the driver wakes its writer.
    std::function<void()> onOutput;
    // A PING acknowledgement arrived.
    std::function<void()> onPingAck;
  };

  static Result<std::shared_ptr<Session>> make(Role role, asio::any_io_executor executor, Settings settings,
                                               Hooks hooks);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Role role() const { return role_; }
  const Settings& settings() const { return settings_; }
  const asio::any_io_executor& executor() const { return executor_; }

  // ---- Driver side (connection loop) ----
  // Feeds received bytes; an error ends the connection.
  Status receive(std::span<const std::uint8_t> data);
  // Appends frames to `out` until nothing is left or `out` reaches the high
  // water mark; an error ends the connection.
  Status produce(std::vector<std::uint8_t>& out);
  // False once both sides are done with the connection (GOAWAY exchanged,
  // fatal error).
  bool wantsIO() const;
  bool wantsWrite() const;
  std::size_t openStreams() const { return streams_.size(); }
  void submitPing();
  // GOAWAY with `code`; existing streams may finish.
  void goAway(std::uint32_t code);
  // Ends everything: every stream fails with `cause`. No nghttp2 call
  // follows.
  void close(const Error& cause);
  bool isClosed() const { return closed_; }

  // ---- Client (connection loop) ----
  struct RequestHead {
    std::string method, scheme, authority, path;
    Headers fields;
    bool hasBody = false;
  };
  Result<std::shared_ptr<Stream>> submitRequest(const RequestHead& head);

  // ---- Server (connection loop) ----
  void submitResponse(const std::shared_ptr<Stream>& stream, int status, const Headers& fields, bool hasBody);

  // Runs f(session) on the connection loop unless the session has closed.
  template <class F>
  void post(F&& f) {
    asio::post(executor_, [self = shared_from_this(), f = std::forward<F>(f)]() mutable {
      if (!self->closed_) f(*self);
    });
  }

  // Resumes a deferred data provider and asks for output (connection loop).
  void resumeData(Stream& s);
  void wake();

 private:
  friend class Stream;
  struct Callbacks;

  Session(Role role, asio::any_io_executor executor, Settings settings, Hooks hooks);
  Status start();
  void consume(Stream& s, std::size_t n);
  void finishStream(Stream& s, std::uint32_t code);
  // A frame that moves nothing forward (see kMaxIdleFramesPerSecond); too
  // many in a second end the connection with GOAWAY ENHANCE_YOUR_CALM.
  void idleFrame();

  const Role role_;
  const asio::any_io_executor executor_;
  const Settings settings_;
  Hooks hooks_;
  nghttp2_session* ng_ = nullptr;
  std::unordered_map<std::int32_t, std::shared_ptr<Stream>> streams_;
  std::vector<std::uint8_t>* out_ = nullptr;
  bool busy_ = false;
  bool closed_ = false;
  std::chrono::steady_clock::time_point idleSecond_{};
  std::uint32_t idleFrames_ = 0;
};

// Frames that carry nothing a session needs: an empty DATA frame that does
// not end its stream, PRIORITY, and a WINDOW_UPDATE of less than
// kSmallWindowUpdate bytes (a receiver that is really draining updates by
// far more). nghttp2 itself bounds SETTINGS, PING, CONTINUATION and rapid
// resets; these are counted here, per connection and second.
inline constexpr std::uint32_t kMaxIdleFramesPerSecond = 1000;
inline constexpr std::uint32_t kSmallWindowUpdate = 1024;

// Lower-case header names that HTTP/2 forbids (connection-specific fields).
bool connectionSpecific(std::string_view lowerName);

}  // namespace marlevo::http::h2
