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

#include "http/h3/client.hpp"
#include "http/h3/settings.hpp"
#include "http/h3/stream.hpp"
#include "quic/connection.hpp"

namespace marlevo::http::h3::detail {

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
  Status onStreamsReady() override;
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

// The ConnectionView of either end: the peer's SETTINGS (loop only), and
// the wait for them from any thread.
std::optional<Settings> peerSettings(const quic::Connection& conn);
asio::awaitable<Result<Settings>> waitPeerSettings(std::shared_ptr<quic::Connection> conn, Context ctx);

}  // namespace marlevo::http::h3::detail
