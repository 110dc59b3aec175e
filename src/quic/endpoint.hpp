// QUIC endpoints: a server on one UDP socket that validates every new
// client's address with a Retry before it keeps any state, and the client
// dial over an unconnected socket of its own.
//
// Server receive path, per datagram:
//   1. Decode version and connection IDs; an unknown version (in a packet
//      large enough to be a client's first) gets a Version Negotiation.
//   2. A known destination connection ID goes to its connection.
//   3. Otherwise only a client Initial may start one: without our token it
//      gets a Retry; a forged or expired token gets CONNECTION_CLOSE
//      INVALID_TOKEN, a valid one over the connection limit
//      CONNECTION_REFUSED. None of these keeps state.
//   4. A validated Initial creates the connection; it is accepted once its
//      handshake completes.
// A server runs on the socket's event loop, where every datagram is read;
// its methods are called there. With more loops its connections are spread
// over them in turn: each lives on its loop, sends through a descriptor of
// its own for the same socket, and gets its datagrams handed over in
// batches (all of one receive at once); the server's tables stay on the
// socket's loop, which the connections' reports are posted to. Once its
// handshake completed a connection gets a socket of its own, connected to
// its client (UdpSocket::connectTo), read on its own loop; the server's
// socket then only sees that client's datagrams when its address changed.
#pragma once

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/clock.hpp"
#include "quic/connection.hpp"
#include "quic/retry.hpp"

namespace marlevo::quic {

// The handshake a client gets while the connection table is full: a
// half-open connection must not hold its place for long then.
inline constexpr std::chrono::milliseconds kBusyHandshakeTimeout{2000};

struct ServerOptions {
  TransportConfig transport = {};
  // Validate every new client's address with a Retry first.
  bool retry = true;
  // Live connections (handshaking ones included); 0: no limit. At the
  // limit a new client is still taken when a connection can give way (see
  // Server::yielding); it then has kBusyHandshakeTimeout for its handshake.
  std::size_t maxConnections = 0;
  // Decides Retry token expiry; the system clock when null.
  const Clock* clock = nullptr;
  // Null: the raw-stream application.
  ApplicationFactory application = {};
  // Runs for every new connection, before its handshake.
  std::function<void(const std::shared_ptr<Connection>&)> onConnection = {};
  // Reason codes of refused connections: "connection_limit".
  std::function<void(std::string_view)> onRefused = {};
  // The loops connections live on; empty: the socket's.
  std::vector<asio::any_io_executor> loops = {};
};

struct ServerStats {
  std::uint64_t retries = 0;
  std::uint64_t invalidTokens = 0;
  std::uint64_t versionNegotiations = 0;
  std::uint64_t refused = 0;
  std::uint64_t dropped = 0;
  // Connections that got a socket of their own.
  std::uint64_t ownSockets = 0;
};

// A connection ID as a routing key, without allocation.
struct CidKey {
  std::uint8_t len = 0;
  std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> bytes{};
  explicit CidKey(std::span<const std::uint8_t> cid);
  friend bool operator==(const CidKey& a, const CidKey& b) {
    return a.len == b.len && std::equal(a.bytes.begin(), a.bytes.begin() + a.len, b.bytes.begin());
  }
};
struct CidHash {
  std::size_t operator()(const CidKey& k) const noexcept;
};

class Server final : public Host, public std::enable_shared_from_this<Server> {
  class LoopHost;

 public:
  // Listens on `bind` exactly, or on an open socket (closed with the server).
  static Result<std::shared_ptr<Server>> listen(asio::any_io_executor executor, const AddrPort& bind,
                                                tls::ServerContext tls, ServerOptions options);
  static Result<std::shared_ptr<Server>> serve(std::shared_ptr<UdpSocket> socket, tls::ServerContext tls,
                                               ServerOptions options);
  ~Server() override;

  AddrPort address() const { return socket_->local().addrPort(); }
  // The next connection whose handshake completed.
  asio::awaitable<Result<std::shared_ptr<Connection>>> accept(Context ctx);
  // Closes every connection (application error `appError`) and the socket.
  void close(std::uint64_t appError = 0);
  std::size_t connections() const { return live_.size(); }
  const ServerStats& stats() const { return stats_; }

  // Handles one datagram as if it had arrived from `from`.
  void receive(const SockAddr& from, std::span<const std::uint8_t> datagram);

  UdpSocket& socket() override { return *socket_; }
  void addConnectionId(std::span<const std::uint8_t> cid, const std::shared_ptr<Connection>& conn) override;
  void removeConnectionId(std::span<const std::uint8_t> cid) override;
  void connectionClosed(Connection& conn) override;
  void handshakeDone(const std::shared_ptr<Connection>& conn) override;

 private:
  Server(std::shared_ptr<UdpSocket> socket, tls::ServerContext tls, ServerOptions options);
  asio::awaitable<void> run();
  void sendRetry(const SockAddr& to, const ngtcp2_pkt_hd& hd);
  void sendClose(const SockAddr& to, const ngtcp2_pkt_hd& hd, std::uint64_t code);
  void sendVersionNegotiation(const SockAddr& to, const ngtcp2_version_cid& vc);
  void sendOne(const SockAddr& to, std::span<const std::uint8_t> packet);
  // Datagrams for a connection on another loop, gathered until flushed.
  void handOver(const std::shared_ptr<Connection>& conn, const SockAddr& from, std::span<const std::uint8_t> d);
  void flushHandOver();
  bool onOwnLoop(const Connection& conn) const;
  std::shared_ptr<Host> nextHost();

  std::shared_ptr<UdpSocket> socket_;
  tls::ServerContext tls_;
  ServerOptions options_;
  RetryTokens tokens_;
  std::unique_ptr<tls::quic::PacketAead> retryAead_;
  Context ctx_;
  Broadcast acceptable_;
  bool closed_ = false;
  std::unordered_map<CidKey, std::shared_ptr<Connection>, CidHash> byId_;
  std::unordered_map<Connection*, std::vector<CidKey>> idsOf_;
  struct Live {
    std::shared_ptr<Connection> conn;
    std::uint64_t seq = 0;  // accept order
    // Chosen to give way; its close may still be on the way from its loop.
    bool givingWay = false;
  };
  Live* yielding();
  std::unordered_map<Connection*, Live> live_;
  // Entries of live_ giving way: they no longer count against the limit,
  // nor can they be chosen again.
  std::size_t givingWay_ = 0;
  std::uint64_t nextSeq_ = 0;
  std::deque<std::shared_ptr<Connection>> accepted_;
  ServerStats stats_;
  // Hosts of the other loops, taken in turn for new connections.
  std::vector<std::shared_ptr<Host>> hosts_;
  bool ownTurn_ = false;  // the socket's loop takes a turn too
  std::size_t nextHost_ = 0;
  struct Batch {
    std::shared_ptr<Connection> conn;
    SockAddr from;
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint16_t> lengths;
  };
  // Buffers of fed batches, given back by the loop that fed them, so that a
  // busy receive loop allocates none of its own.
  struct SpareBatches {
    std::mutex mu;
    std::vector<Batch> free;
  };
  Batch pending_;
  std::shared_ptr<SpareBatches> spares_ = std::make_shared<SpareBatches>();
};

struct DialOptions {
  TransportConfig transport = {};
  // Sent as SNI and verified; empty: the remote's IP literal.
  std::string serverName = {};
  // Offered when not empty; check tlsState().echAccepted.
  Bytes echConfigList = {};
  // A token for the first Initial (from an earlier Retry or NEW_TOKEN).
  Bytes token = {};
  // Null: systemSocket().
  SocketFactory socketFactory = {};
  ApplicationFactory application = {};
};

// Dials `remote` and returns once the handshake completed. A failure is the
// connection's cause: a transport error (tlsAlert() for a refused
// handshake), errs::handshakeTimeout(), a system error of the socket
// ("recvmsg: Connection refused", "sendmsg: Message too long"), or the
// context's error.
asio::awaitable<Result<std::shared_ptr<Connection>>> dial(Context ctx, AddrPort remote, tls::ClientContext tls,
                                                          DialOptions options);

}  // namespace marlevo::quic
