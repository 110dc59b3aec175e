// One QUIC v1 connection: ngtcp2's state machine with BoringSSL's handshake,
// its timers, and what runs on top of it.
//
// A connection lives on one event loop (its executor) and every method must
// be called there. Data flows, per connection:
//   1. A datagram arrives (the endpoint routes it by connection ID) and is
//      fed to ngtcp2, which decrypts it and calls back with CRYPTO data (to
//      TLS), stream data and DATAGRAM frames (to the application).
//   2. A write pass runs whenever something may be sent: queued datagrams
//      first, then the application's stream data, each packet filled as
//      far as it goes; a batch of packets leaves in one system call.
//   3. A timer at ngtcp2's next expiry drives loss recovery, pacing,
//      keep-alive and the idle and handshake timeouts.
// The connection's context ends when the connection does; its cause tells
// why (errs::idleTimeout(), a transport error, errs::closed()...).
//
// The application is the default raw-stream one (openStream, acceptStream,
// receiveDatagram) unless another (HTTP/3) is installed at creation.
//
// The parts, one file each: the connection's life (connection.cpp), the
// write pass and timer (send.cpp), ngtcp2's callback table (callbacks.cpp),
// the bridge from BoringSSL's QUIC interface (tls_bridge.cpp), key
// installation (keys.cpp) and the raw-stream application (raw_streams.cpp).
#pragma once

#include <atomic>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <ngtcp2/ngtcp2.h>

#include <boost/asio/steady_timer.hpp>

#include "core/broadcast.hpp"
#include "core/context.hpp"
#include "core/encoding.hpp"
#include "quic/buffer_ring.hpp"
#include "quic/config.hpp"
#include "quic/errors.hpp"
#include "quic/heap.hpp"
#include "quic/udp.hpp"
#include "tls/quic_crypto.hpp"
#include "tls/tls.hpp"

namespace marlevo::quic {

class Connection;

// What runs over a connection. Called on the connection's loop, from inside
// packet processing: an application must not call back into a write pass
// (use Connection::scheduleWrite).
class Application {
 public:
  virtual ~Application() = default;
  // Streams may be opened from here on: on a server as soon as its 1-RTT
  // keys are in, so that what it sends at once (HTTP/3's SETTINGS) goes out
  // with its handshake flight, a round trip before the handshake is done;
  // on a client when the handshake completed. Called once.
  virtual Status onStreamsReady() { return {}; }
  // Stream data in order. The application calls Connection::consume for
  // what it has taken so that the peer may send more.
  virtual Status onStreamData(std::int64_t id, std::span<const std::uint8_t> data, bool fin) = 0;
  // `bytes` more of the stream's data were acknowledged, in order.
  virtual Status onStreamAcked(std::int64_t id, std::uint64_t bytes) = 0;
  // The stream is gone; `appError` when it ended by a reset.
  virtual Status onStreamClosed(std::int64_t id, std::optional<std::uint64_t> appError) = 0;
  virtual Status onStreamReset(std::int64_t id, std::uint64_t appError) = 0;
  virtual Status onStopSending(std::int64_t id, std::uint64_t appError) = 0;
  virtual void onStreamOpened(std::int64_t) {}
  // Flow control let a stream (id >= 0) or the connection (id < 0) send more.
  virtual void onWritable(std::int64_t id) = 0;
  virtual void onMoreStreams() {}
  virtual Status onDatagram(std::span<const std::uint8_t> data) = 0;

  // The next stream data to send, as at most vecs.size() pieces.
  struct Pending {
    std::int64_t stream = -1;
    std::size_t count = 0;
    bool fin = false;
  };
  virtual Pending pending(std::span<ngtcp2_vec> vecs) = 0;
  // `bytes` of what pending() offered went into packets (and the FIN, when
  // `fin`). The bytes must stay in place until acknowledged.
  virtual Status wrote(std::int64_t id, std::size_t bytes, bool fin) = 0;
  // The stream can send nothing now (flow control) or, when `shut`, ever.
  virtual void blocked(std::int64_t id, bool shut) = 0;
  virtual void onClosed(const Error&) {}
};

// A stream of the raw-stream application.
class Stream {
 public:
  ~Stream();
  std::int64_t id() const { return id_; }
  // At least one byte, or marlevo::errs::eof() after the peer's FIN, or the
  // reason the stream or connection ended.
  asio::awaitable<Result<std::size_t>> read(Context ctx, std::span<std::uint8_t> out);
  // Returns once all of `data` is buffered for sending; waits for room.
  asio::awaitable<Status> write(Context ctx, std::span<const std::uint8_t> data);
  // FIN after the buffered data.
  Status finish();
  // Abandons both directions with an application error code.
  void reset(std::uint64_t code);

 private:
  friend class Connection;
  struct State;
  Stream(std::shared_ptr<Connection> conn, std::shared_ptr<State> state, std::int64_t id);
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<State> state_;
  std::int64_t id_;
};

struct DatagramStats {
  std::uint64_t sent = 0;      // written into packets
  std::uint64_t dropped = 0;   // send queue full
  std::uint64_t lost = 0;      // declared lost by the peer's acknowledgements
  std::uint64_t received = 0;
  std::uint64_t overflow = 0;  // dropped because nobody read them
};

// How the connection reaches the network and the endpoint's routing table.
class Host {
 public:
  virtual ~Host() = default;
  virtual UdpSocket& socket() = 0;
  virtual void addConnectionId(std::span<const std::uint8_t> cid, const std::shared_ptr<Connection>& conn) = 0;
  virtual void removeConnectionId(std::span<const std::uint8_t> cid) = 0;
  virtual void connectionClosed(Connection& conn) = 0;
  // The handshake of a server connection completed.
  virtual void handshakeDone(const std::shared_ptr<Connection>&) {}
};

using ApplicationFactory = std::function<std::shared_ptr<Application>(Connection&)>;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  struct ServerInit {
    ngtcp2_cid clientScid;   // the client's source connection ID
    ngtcp2_cid clientDcid;   // the destination of the client's Initial
    ngtcp2_cid originalDcid; // before Retry
    bool retried = false;
    Bytes token;
    std::uint32_t version = NGTCP2_PROTO_VER_V1;
  };

  // A server connection for a validated client Initial.
  static Result<std::shared_ptr<Connection>> server(std::shared_ptr<Host> host, const SockAddr& remote, tls::SslPtr ssl,
                                                    const TransportConfig& config, const ServerInit& init,
                                                    const ApplicationFactory& app);
  // A client connection; call start() to send the first flight.
  static Result<std::shared_ptr<Connection>> client(std::shared_ptr<Host> host, const SockAddr& remote, tls::SslPtr ssl,
                                                    const TransportConfig& config, const ApplicationFactory& app,
                                                    std::span<const std::uint8_t> token = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Status start();
  // The connection IDs this end issued (for the endpoint's routing).
  std::vector<ngtcp2_cid> sourceIds() const;
  // A datagram from `from` for this connection.
  void feed(const SockAddr& from, std::span<const std::uint8_t> packet);
  // The network failed under the connection (e.g. ECONNREFUSED).
  void networkError(const Error& err);
  // From now on the connection sends through `socket`, one of its own
  // (connected to its peer), which its endpoint reads for it.
  void useSocket(std::shared_ptr<UdpSocket> socket) { own_ = std::move(socket); }
  bool ownsSocket() const { return own_ != nullptr; }
  // `dcid` is one of the connection IDs this end issued and still uses.
  bool issued(std::span<const std::uint8_t> dcid) const;

  bool isServer() const { return server_; }
  const TransportConfig& config() const { return config_; }
  asio::any_io_executor executor() const { return executor_; }
  const Context& context() const { return ctx_; }
  const SockAddr& remote() const { return remote_; }
  const SockAddr& local() const;
  bool handshakeComplete() const { return handshakeDone_; }
  // Server: the client's whole ClientHello has arrived (the handshake keys
  // exist), so the client is more than a few stray bytes.
  bool helloReceived() const { return helloDone_; }
  bool closed() const { return closed_; }
  // The connection carries an admitted session: a full server never ends
  // it to make room for a new one.
  void keep() { kept_.store(true, std::memory_order_release); }
  bool kept() const { return kept_.load(std::memory_order_acquire); }
  // Waits until the handshake completes or the connection ends.
  asio::awaitable<Status> handshake(Context ctx);
  SSL* ssl() const { return ssl_.get(); }
  tls::ConnectionState tlsState() const { return tls::connectionState(ssl_.get()); }
  bool peerSupportsDatagrams() const;
  // The largest datagram payload that fits the peer's limit and one packet
  // of the current path; 0 without datagram support.
  std::size_t maxDatagramSize() const;

  // Queues a datagram: errs::datagramTooLarge() or
  // errs::datagramsUnsupported() when it cannot go, the connection's cause
  // once it ended; a full queue drops it (counted), as the network might.
  Status sendDatagram(std::span<const std::uint8_t> data);
  // The same for a datagram made of several pieces, copied once.
  Status sendDatagram(std::span<const std::span<const std::uint8_t>> parts);
  // Raw-stream application only: the next datagram, swapped into `out`.
  asio::awaitable<Status> receiveDatagram(Context ctx, Bytes& out);
  DatagramStats datagramStats() const { return dgramStats_; }

  // Raw-stream application only.
  asio::awaitable<Result<std::shared_ptr<Stream>>> openStream(Context ctx, bool bidi = true);
  asio::awaitable<Result<std::shared_ptr<Stream>>> acceptStream(Context ctx);

  // For applications.
  Application* application() const { return app_.get(); }
  Result<std::int64_t> openBidiStream(void* user = nullptr);
  Result<std::int64_t> openUniStream(void* user = nullptr);
  // Bidirectional streams the peer lets us open now.
  std::uint64_t bidiStreamsLeft() const;
  // The application took `bytes` of a stream's data: widen both windows.
  void consume(std::int64_t id, std::size_t bytes);
  void shutdownStream(std::int64_t id, std::uint64_t appError);
  void shutdownStreamRead(std::int64_t id, std::uint64_t appError);
  void shutdownStreamWrite(std::int64_t id, std::uint64_t appError);
  // Runs a write pass soon (coalescing requests).
  void scheduleWrite();
  // Notified on every state change worth re-checking (stream data, room,
  // handshake, close): the raw-stream API waits on it.
  Broadcast& changed() { return changed_; }
  // A received datagram routed by the application (counts it).
  void countReceivedDatagram(bool kept);

  // Starts a 1-RTT key update (RFC 9001 section 6).
  Status updateKeys();

  // From inside a callback, before failing it: close with this
  // application error code instead of a transport error.
  void setApplicationError(std::uint64_t code, Error err);

  // Closes with an application error code (HTTP/3 H3_NO_ERROR is 0x100).
  void close(std::uint64_t appError = 0, std::string_view reason = {});
  // Closes with a transport error code.
  void closeTransport(std::uint64_t code, std::string_view reason = {});

 private:
  friend class Stream;
  friend struct Callbacks;
  class Tls;
  class RawStreams;

  Connection(std::shared_ptr<Host> host, bool server, const SockAddr& remote, tls::SslPtr ssl, const TransportConfig& config);
  Status init(const ngtcp2_cid& dcid, const ngtcp2_cid& scid, const ServerInit* server, const ApplicationFactory& app,
              std::span<const std::uint8_t> token);

  static std::uint64_t now();
  UdpSocket& socket() { return own_ ? *own_ : host_->socket(); }
  void writeNow();
  bool flushPending();
  SockAddr destinationOf(const ngtcp2_path& path) const;
  bool pacingDue() const;
  void armTimer();
  void onTimer();
  void handleLibError(int rv);
  void terminate(Error cause, const ngtcp2_connection_close_error* sendClose);
  Status installInitialKeys(const ngtcp2_cid& dcid, bool vneg, std::uint32_t version);
  Status installKeys(tls::quic::Level level, bool write, std::uint16_t cipher, std::span<const std::uint8_t> secret);
  // Tells the application, once, that it may open streams.
  Status streamsReady();
  void useRawStreams();

  std::shared_ptr<Host> host_;
  std::shared_ptr<UdpSocket> own_;  // see useSocket
  bool server_;
  asio::any_io_executor executor_;
  SockAddr remote_;
  tls::SslPtr ssl_;
  TransportConfig config_;
  std::unique_ptr<Tls> tlsBridge_;
  Heap heap_;  // outlives conn_, which is deleted first
  ngtcp2_conn* conn_ = nullptr;
  std::shared_ptr<Application> app_;
  RawStreams* raw_ = nullptr;  // app_ when it is the raw-stream one
  Context ctx_;
  Broadcast changed_;
  asio::steady_timer timer_;
  // Bytes written since pacing last spaced them (see pacingDue).
  std::uint64_t unpacedBytes_ = 0;
  bool timerArmed_ = false;
  std::uint64_t armedExpiry_ = 0;
  // These three are also read by the server's loop, which ranks
  // connections for eviction while they run on their own loops.
  std::atomic<bool> handshakeDone_{false};
  std::atomic<bool> helloDone_{false};
  bool appStarted_ = false;
  bool streamsReady_ = false;  // the application was told
  bool tlsComplete_ = false;
  std::atomic<bool> closed_{false};
  std::atomic<bool> kept_{false};
  bool writeScheduled_ = false;
  bool sendBlocked_ = false;
  Error tlsFailure_;    // the local TLS error behind NGTCP2_ERR_CRYPTO
  Error callbackFailure_;
  // An application callback's result as ngtcp2 takes it; the error is kept.
  int report(const Status& s) {
    if (s) return 0;
    callbackFailure_ = s.error();
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  std::optional<std::uint64_t> appErrorCode_;
  const tls::quic::Suite* suite_ = nullptr;

  // Outgoing packets: a write pass fills up to kSendBatch of packetSize_
  // bytes in its loop's batch (send.cpp); what a full socket left over
  // waits in blocked_, pendingCount_ packets from pendingFrom_.
  struct SendBatch {
    Bytes bytes;
    OutPacket packets[kSendBatch];
    SockAddr dest[kSendBatch];  // where each goes: ngtcp2's path for it
  };
  static SendBatch& loopBatch(std::size_t bytes);
  bool sendBatch(SendBatch& b);
  void keepBlocked(const SendBatch& b);
  std::size_t packetSize_;
  std::unique_ptr<SendBatch> blocked_;
  std::size_t pendingFrom_ = 0, pendingCount_ = 0;

  BufferRing dgramOut_{kDatagramSendQueue};
  DatagramStats dgramStats_;
};

}  // namespace marlevo::quic
