#include "quic/endpoint.hpp"

#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

#include "core/random.hpp"
#include "quic/packet_crypto.hpp"

namespace marlevo::quic {

namespace {

constexpr std::size_t kAcceptBacklog = 64;
// Datagrams handled before the receive loop lets connections write.
constexpr int kReceiveBurst = 64;
// The largest UDP payload we read.
constexpr std::size_t kReceiveBuffer = 65'536;
// Batch buffers kept for reuse: one or so for each loop a burst hands over
// to. They are kept for good, so few: 16 held 1 MiB after a wave.
constexpr std::size_t kSpareBatches = 4;

// The datagrams of one offloaded receive, each `segment` bytes but the last.
template <class Fn>
void forEachSegment(std::span<const std::uint8_t> data, std::size_t segment, Fn&& fn) {
  if (segment == 0) segment = data.size();
  while (!data.empty()) {
    std::size_t n = std::min(segment, data.size());
    fn(data.first(n));
    data = data.subspan(n);
  }
}

CidKey key(std::span<const std::uint8_t> cid) { return CidKey(cid); }

ngtcp2_cid cidOf(std::span<const std::uint8_t> b) {
  ngtcp2_cid c{};
  c.datalen = std::min<std::size_t>(b.size(), NGTCP2_MAX_CIDLEN);
  if (c.datalen > 0) std::memcpy(c.data, b.data(), c.datalen);  // an empty span may have no data

  return c;
}

// Reads `sock` for `weak`'s connection until it ends: each datagram (each
// segment of an offloaded receive) goes to `take`, a receive error to
// `failed`, which says whether to go on.
template <class Take, class Failed>
asio::awaitable<void> readFor(std::weak_ptr<Connection> weak, std::shared_ptr<UdpSocket> sock,
                              std::span<std::uint8_t> buf, Take take, Failed failed) {
  Context ctx = Context::background();
  if (auto c = weak.lock()) ctx = c->context();
  else co_return;
  CancelScope scope(ctx, sock->executor());
  sock->enableReceiveOffload();
  SockAddr from;
  std::size_t segment = 0;
  for (;;) {
    auto conn = weak.lock();
    if (!conn || conn->closed()) co_return;
    bool waitNeeded = false;
    for (int i = 0; i < kReceiveBurst; ++i) {
      auto r = sock->receive(buf, from, &segment);
      if (!r) {
        if (!sock->isOpen() || !failed(*conn, r.error())) co_return;
        continue;
      }
      if (!*r) {
        waitNeeded = true;
        break;
      }
      forEachSegment({buf.data(), **r}, segment, [&](std::span<const std::uint8_t> d) {
        if (!conn->closed()) take(*conn, from, d);
      });
      if (conn->closed()) co_return;
    }
    conn.reset();
    if (waitNeeded) {
      if (auto s = co_await sock->waitReadable(scope, ctx); !s) co_return;
    } else {
      co_await asio::post(sock->executor(), asio::use_awaitable);
    }
  }
}

// One receive buffer per loop thread for the connections' own sockets: a
// reader feeds what it read before it waits again, and readers start by a
// post, never inside another one's feed.
std::span<std::uint8_t> ownReceiveBuffer() {
  thread_local std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[kReceiveBuffer]);
  return {buf.get(), kReceiveBuffer};
}

// On the connection's loop, once its handshake completed.
void giveOwnSocket(UdpSocket& shared, const std::shared_ptr<Connection>& conn, std::weak_ptr<Server> server,
                   asio::any_io_executor serverLoop) {
  auto own = shared.connectTo(conn->executor(), conn->remote());
  if (!own) return;  // it stays on the server's socket, which works as well
  conn->useSocket(*own);
  // A datagram that is not the connection's (one the kernel gave the socket
  // before it was connected, or a new connection from the same address and
  // port) goes to the server as if its socket had read it.
  auto take = [server, serverLoop](Connection& c, const SockAddr& from, std::span<const std::uint8_t> d) {
    ngtcp2_version_cid vc;
    if (from == c.remote() && ngtcp2_pkt_decode_version_cid(&vc, d.data(), d.size(), kConnectionIdLength) == 0 &&
        c.issued({vc.dcid, vc.dcidlen})) {
      c.feed(from, d);
      return;
    }
    asio::post(serverLoop, [server, from, bytes = Bytes(d.begin(), d.end())] {
      if (auto s = server.lock()) s->receive(from, bytes);
    });
  };
  // As on the server's socket, an error reported for an earlier send (the
  // client's port unreachable) ends nothing: the idle timeout does.
  auto failed = [](Connection&, const Error&) { return true; };
  asio::post(conn->executor(), [weak = std::weak_ptr(conn), sock = std::move(*own), take, failed]() mutable {
    asio::co_spawn(sock->executor(), readFor(weak, sock, ownReceiveBuffer(), take, failed), asio::detached);
  });
}

}  // namespace

CidKey::CidKey(std::span<const std::uint8_t> cid) : len(static_cast<std::uint8_t>(std::min<std::size_t>(cid.size(), NGTCP2_MAX_CIDLEN))) {
  if (len > 0) std::memcpy(bytes.data(), cid.data(), len);
}

std::size_t CidHash::operator()(const CidKey& k) const noexcept {
  // Our IDs are random; peers' (the client's first DCID) are too, or they
  // only hurt their own lookups.
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(k.bytes.data()), k.len));
}

// --- server ------------------------------------------------------------------------

// The host of the connections on one other loop: they send through its own
// descriptor of the server's socket, and what they report goes to the
// server on the server's loop, in the order they report it.
class Server::LoopHost final : public Host {
 public:
  LoopHost(std::weak_ptr<Server> server, asio::any_io_executor serverLoop, std::shared_ptr<UdpSocket> socket)
      : server_(std::move(server)), serverLoop_(std::move(serverLoop)), socket_(std::move(socket)) {}
  ~LoopHost() override { socket_->close(); }

  UdpSocket& socket() override { return *socket_; }
  void addConnectionId(std::span<const std::uint8_t> cid, const std::shared_ptr<Connection>& conn) override {
    toServer([k = Bytes(cid.begin(), cid.end()), conn](Server& s) { s.addConnectionId(k, conn); });
  }
  void removeConnectionId(std::span<const std::uint8_t> cid) override {
    toServer([k = Bytes(cid.begin(), cid.end())](Server& s) { s.removeConnectionId(k); });
  }
  void connectionClosed(Connection& conn) override {
    toServer([keep = conn.shared_from_this()](Server& s) { s.connectionClosed(*keep); });
  }
  void handshakeDone(const std::shared_ptr<Connection>& conn) override {
    giveOwnSocket(*socket_, conn, server_, serverLoop_);
    toServer([conn](Server& s) { s.handshakeDone(conn); });
  }

 private:
  template <class F>
  void toServer(F f) {
    asio::post(serverLoop_, [w = server_, f = std::move(f)]() mutable {
      if (auto s = w.lock()) f(*s);
    });
  }

  std::weak_ptr<Server> server_;
  asio::any_io_executor serverLoop_;
  std::shared_ptr<UdpSocket> socket_;
};

Server::Server(std::shared_ptr<UdpSocket> socket, tls::ServerContext tls, ServerOptions options)
    : socket_(std::move(socket)),
      tls_(std::move(tls)),
      options_(std::move(options)),
      tokens_(options_.clock ? *options_.clock : systemClock()),
      ctx_(Context::background().child()),
      acceptable_(socket_->executor()) {}

Server::~Server() {
  ctx_.cancel(errs::closed());
  socket_->close();
}

Result<std::shared_ptr<Server>> Server::listen(asio::any_io_executor executor, const AddrPort& bind,
                                               tls::ServerContext tls, ServerOptions options) {
  auto sock = UdpSocket::open(executor, bind);
  if (!sock) return fail(sock.error());
  return serve(std::move(*sock), std::move(tls), std::move(options));
}

Result<std::shared_ptr<Server>> Server::serve(std::shared_ptr<UdpSocket> socket, tls::ServerContext tls,
                                              ServerOptions options) {
  if (!socket) return fail("UDP socket required");
  std::shared_ptr<Server> s(new Server(std::move(socket), std::move(tls), std::move(options)));
  auto retry = tls::quic::PacketAead::make(tls::quic::Cipher::aes128gcm, tls::quic::retryKeyV1());
  if (!retry) return fail(retry.error());
  s->retryAead_ = std::move(*retry);
  // The socket's own loop is taken last, as it also reads for all.
  bool ownLoop = false;
  for (const auto& loop : s->options_.loops) {
    if (&asio::query(loop, asio::execution::context) == &asio::query(s->socket_->executor(), asio::execution::context)) {
      ownLoop = true;
      continue;
    }
    auto dup = s->socket_->duplicate(loop);
    if (!dup) return fail(dup.error());
    s->hosts_.push_back(std::make_shared<LoopHost>(s, s->socket_->executor(), std::move(*dup)));
  }
  s->ownTurn_ = ownLoop;
  asio::co_spawn(s->socket_->executor(), s->run(), asio::detached);
  return s;
}

asio::awaitable<void> Server::run() {
  auto self = shared_from_this();
  std::vector<std::uint8_t> buf(kReceiveBuffer);
  SockAddr from;
  CancelScope scope(ctx_, socket_->executor());
  socket_->enableReceiveOffload();
  std::size_t segment = 0;
  while (!closed_) {
    for (int i = 0; i < kReceiveBurst && !closed_; ++i) {
      auto r = socket_->receive(buf, from, &segment);
      if (!r) {
        if (closed_ || !socket_->isOpen()) co_return;
        continue;  // an error report for an earlier send: nothing to do here
      }
      if (!*r) {
        if (auto s = co_await socket_->waitReadable(scope, ctx_); !s) co_return;
        break;
      }
      forEachSegment({buf.data(), **r}, segment, [&](std::span<const std::uint8_t> d) {
        if (!closed_) receive(from, d);
      });
      flushHandOver();
    }
    // Let the connections' write passes run between bursts.
    co_await asio::post(socket_->executor(), asio::use_awaitable);
  }
}

void Server::receive(const SockAddr& from, std::span<const std::uint8_t> data) {
  if (closed_) return;
  // ngtcp2 asserts on an empty datagram; the network may send one.
  if (data.empty()) {
    ++stats_.dropped;
    return;
  }
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kConnectionIdLength);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    // Only a datagram as large as a client's first may draw an answer, so
    // that we never amplify.
    if (data.size() >= NGTCP2_MAX_UDP_PAYLOAD_SIZE) sendVersionNegotiation(from, vc);
    else ++stats_.dropped;
    return;
  }
  if (rv != 0) {
    ++stats_.dropped;
    return;
  }
  if (auto it = byId_.find(key({vc.dcid, vc.dcidlen})); it != byId_.end()) {
    const auto& conn = it->second;
    if (onOwnLoop(*conn)) conn->feed(from, data);
    else handOver(conn, from, data);
    return;
  }
  ngtcp2_pkt_hd hd;
  if (vc.version == 0 || ngtcp2_accept(&hd, data.data(), data.size()) != 0 || hd.type != NGTCP2_PKT_INITIAL) {
    ++stats_.dropped;
    return;
  }
  std::span<const std::uint8_t> token(hd.token.base, hd.token.len);
  Result<Bytes> odcid = Bytes(hd.dcid.data, hd.dcid.data + hd.dcid.datalen);
  bool retried = RetryTokens::isRetryToken(token);
  if (options_.retry && !retried) {
    sendRetry(from, hd);
    return;
  }
  if (retried) {
    odcid = tokens_.validate(token, from, {hd.dcid.data, hd.dcid.datalen});
    if (!odcid) {
      ++stats_.invalidTokens;
      sendClose(from, hd, NGTCP2_INVALID_TOKEN);
      return;
    }
  }
  TransportConfig transport = options_.transport;
  if (options_.maxConnections > 0 && live_.size() - givingWay_ >= options_.maxConnections) {
    // A half-open or unadmitted connection gives way; only a table full of
    // admitted sessions refuses the newcomer.
    Live* yields = yielding();
    ++stats_.refused;
    if (options_.onRefused) options_.onRefused("connection_limit");
    if (!yields) {
      sendClose(from, hd, NGTCP2_CONNECTION_REFUSED);
      return;
    }
    yields->givingWay = true;
    ++givingWay_;
    std::shared_ptr<Connection> victim = yields->conn;
    if (onOwnLoop(*victim)) victim->closeTransport(NGTCP2_CONNECTION_REFUSED, "server busy");
    else asio::post(victim->executor(), [victim] { victim->closeTransport(NGTCP2_CONNECTION_REFUSED, "server busy"); });
    transport.handshakeTimeout = std::min(transport.handshakeTimeout, kBusyHandshakeTimeout);
  }
  auto ssl = tls_.newSession();
  if (!ssl) {
    ++stats_.dropped;
    return;
  }
  Connection::ServerInit init;
  init.clientScid = hd.scid;
  init.clientDcid = hd.dcid;
  init.originalDcid = cidOf(*odcid);
  init.retried = retried;
  if (retried) init.token.assign(token.begin(), token.end());
  init.version = hd.version;
  auto conn = Connection::server(nextHost(), from, std::move(*ssl), transport, init, options_.application);
  if (!conn) {
    ++stats_.dropped;
    return;
  }
  std::shared_ptr<Connection> c = *conn;
  live_[c.get()] = Live{c, nextSeq_++};
  addConnectionId({hd.dcid.data, hd.dcid.datalen}, c);
  for (const ngtcp2_cid& id : c->sourceIds()) addConnectionId({id.data, id.datalen}, c);
  if (options_.onConnection) options_.onConnection(c);
  if (onOwnLoop(*c)) c->feed(from, data);
  else handOver(c, from, data);
}

bool Server::onOwnLoop(const Connection& conn) const {
  return &asio::query(conn.executor(), asio::execution::context) ==
         &asio::query(socket_->executor(), asio::execution::context);
}

std::shared_ptr<Host> Server::nextHost() {
  std::size_t turns = hosts_.size() + (ownTurn_ ? 1 : 0);
  if (turns == 0) return shared_from_this();
  std::size_t i = nextHost_++ % turns;
  if (i < hosts_.size()) return hosts_[i];
  return shared_from_this();
}

void Server::handOver(const std::shared_ptr<Connection>& conn, const SockAddr& from, std::span<const std::uint8_t> d) {
  // A batch stays within the buffer it was given, so spares never grow.
  if (pending_.conn && (pending_.conn != conn || !(pending_.from == from) ||
                        pending_.bytes.size() + d.size() > pending_.bytes.capacity())) {
    flushHandOver();
  }
  if (!pending_.conn) {
    {
      std::lock_guard lock(spares_->mu);
      if (!spares_->free.empty()) {
        pending_ = std::move(spares_->free.back());
        spares_->free.pop_back();
      }
    }
    if (pending_.bytes.capacity() == 0) pending_.bytes.reserve(kReceiveBuffer);
    pending_.conn = conn;
    pending_.from = from;
  }
  pending_.bytes.insert(pending_.bytes.end(), d.begin(), d.end());
  pending_.lengths.push_back(std::uint16_t(d.size()));
}

void Server::flushHandOver() {
  if (!pending_.conn) return;
  auto ex = pending_.conn->executor();
  asio::post(ex, [b = std::move(pending_), spares = spares_]() mutable {
    std::size_t at = 0;
    for (std::uint16_t n : b.lengths) {
      if (b.conn->closed()) break;
      b.conn->feed(b.from, std::span<const std::uint8_t>(b.bytes).subspan(at, n));
      at += n;
    }
    b.conn.reset();
    b.bytes.clear();
    b.lengths.clear();
    std::lock_guard lock(spares->mu);
    if (spares->free.size() < kSpareBatches) spares->free.push_back(std::move(b));
  });
  pending_ = Batch{};
}

// The connection that has shown least: the oldest one whose ClientHello is
// still incomplete, else the oldest still in its handshake, else the
// oldest that carries no admitted session; none when every one does.
Server::Live* Server::yielding() {
  Live* best = nullptr;
  auto rank = [](const Live& l) {
    return std::tuple(l.conn->helloReceived(), l.conn->handshakeComplete(), l.seq);
  };
  for (auto& [p, l] : live_) {
    if (l.givingWay || l.conn->closed() || l.conn->kept()) continue;
    if (!best || rank(l) < rank(*best)) best = &l;
  }
  return best;
}

void Server::sendOne(const SockAddr& to, std::span<const std::uint8_t> packet) {
  OutPacket p{packet.data(), packet.size()};
  (void)socket_->send(to, std::span<const OutPacket>(&p, 1));
}

void Server::sendRetry(const SockAddr& to, const ngtcp2_pkt_hd& hd) {
  ngtcp2_cid scid{};
  scid.datalen = kConnectionIdLength;
  if (!randomBytes({scid.data, scid.datalen})) return;
  Bytes token = tokens_.mint(to, {hd.dcid.data, hd.dcid.datalen}, {scid.data, scid.datalen});
  std::uint8_t buf[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
  ngtcp2_crypto_aead aead = detail::aeadOf(tls::quic::initialSuite());
  ngtcp2_crypto_aead_ctx actx{retryAead_.get()};
  ngtcp2_ssize n = ngtcp2_pkt_write_retry(buf, sizeof(buf), hd.version, &hd.scid, &scid, &hd.dcid, token.data(),
                                          token.size(), detail::sealPacket, &aead, &actx);
  if (n <= 0) {
    ++stats_.dropped;
    return;
  }
  ++stats_.retries;
  sendOne(to, {buf, static_cast<std::size_t>(n)});
}

void Server::sendClose(const SockAddr& to, const ngtcp2_pkt_hd& hd, std::uint64_t code) {
  const auto& suite = tls::quic::initialSuite();
  tls::quic::InitialSecrets secrets;
  tls::quic::PacketKeys keys;
  if (!tls::quic::initialSecrets({hd.dcid.data, hd.dcid.datalen}, secrets) ||
      !tls::quic::derivePacketKeys(suite, secrets.server, keys)) {
    return;
  }
  auto aeadObj = tls::quic::PacketAead::make(suite.cipher, {keys.key.data(), suite.keyLen});
  auto maskObj = tls::quic::HeaderMask::make(suite.cipher, {keys.hp.data(), suite.keyLen});
  if (!aeadObj || !maskObj) return;
  ngtcp2_crypto_aead aead = detail::aeadOf(suite);
  ngtcp2_crypto_cipher hp = detail::cipherOf(suite);
  ngtcp2_crypto_aead_ctx actx{aeadObj->get()};
  ngtcp2_crypto_cipher_ctx hctx{maskObj->get()};
  std::uint8_t buf[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
  ngtcp2_ssize n = ngtcp2_pkt_write_connection_close(buf, sizeof(buf), hd.version, &hd.scid, &hd.dcid, code, nullptr,
                                                     0, detail::sealPacket, &aead, &actx, keys.iv.data(),
                                                     detail::headerMask, &hp, &hctx);
  if (n > 0) sendOne(to, {buf, static_cast<std::size_t>(n)});
}

void Server::sendVersionNegotiation(const SockAddr& to, const ngtcp2_version_cid& vc) {
  std::uint8_t buf[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
  std::uint8_t unused = 0;
  (void)randomBytes({&unused, 1});
  const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(buf, sizeof(buf), unused, vc.scid, vc.scidlen, vc.dcid,
                                                        vc.dcidlen, versions, 1);
  if (n <= 0) return;
  ++stats_.versionNegotiations;
  sendOne(to, {buf, static_cast<std::size_t>(n)});
}

void Server::addConnectionId(std::span<const std::uint8_t> cid, const std::shared_ptr<Connection>& conn) {
  // (Another loop's connection reports its close after its last id.)
  if (closed_ || (onOwnLoop(*conn) && conn->closed())) return;
  CidKey k = key(cid);
  byId_[k] = conn;
  idsOf_[conn.get()].push_back(k);
}

void Server::removeConnectionId(std::span<const std::uint8_t> cid) {
  auto it = byId_.find(key(cid));
  if (it == byId_.end()) return;
  auto& ids = idsOf_[it->second.get()];
  ids.erase(std::remove(ids.begin(), ids.end(), it->first), ids.end());
  byId_.erase(it);
}

void Server::connectionClosed(Connection& conn) {
  if (auto it = idsOf_.find(&conn); it != idsOf_.end()) {
    for (const CidKey& k : it->second) byId_.erase(k);
    idsOf_.erase(it);
  }
  accepted_.erase(std::remove_if(accepted_.begin(), accepted_.end(),
                                 [&](const std::shared_ptr<Connection>& c) { return c.get() == &conn; }),
                  accepted_.end());
  if (auto it = live_.find(&conn); it != live_.end()) {
    if (it->second.givingWay) --givingWay_;
    live_.erase(it);
  }
}

void Server::handshakeDone(const std::shared_ptr<Connection>& conn) {
  if (closed_) return;
  if (onOwnLoop(*conn)) giveOwnSocket(*socket_, conn, weak_from_this(), socket_->executor());
  if (conn->ownsSocket()) ++stats_.ownSockets;
  if (accepted_.size() >= kAcceptBacklog) {
    conn->closeTransport(NGTCP2_CONNECTION_REFUSED, "accept backlog full");
    return;
  }
  accepted_.push_back(conn);
  acceptable_.notify();
}

asio::awaitable<Result<std::shared_ptr<Connection>>> Server::accept(Context ctx) {
  auto self = shared_from_this();
  for (;;) {
    if (!accepted_.empty()) {
      auto c = std::move(accepted_.front());
      accepted_.pop_front();
      co_return c;
    }
    if (closed_) co_return fail(errs::closed());
    if (auto s = co_await acceptable_.wait(ctx); !s) co_return fail(s.error());
  }
}

void Server::close(std::uint64_t appError) {
  if (closed_) return;
  closed_ = true;
  std::vector<std::shared_ptr<Connection>> all;
  for (auto& [p, l] : live_) all.push_back(l.conn);
  for (auto& c : all) {
    if (onOwnLoop(*c)) c->close(appError);
    else asio::post(c->executor(), [c, appError] { c->close(appError); });
  }
  pending_ = Batch{};
  live_.clear();
  givingWay_ = 0;
  byId_.clear();
  idsOf_.clear();
  accepted_.clear();
  ctx_.cancel(errs::closed());
  socket_->close();
  acceptable_.notify();
}

// --- client --------------------------------------------------------------------------

namespace {

// The client's socket: one connection, and the loop that feeds it.
class ClientHost final : public Host, public std::enable_shared_from_this<ClientHost> {
 public:
  explicit ClientHost(std::shared_ptr<UdpSocket> s) : socket_(std::move(s)) {}
  ~ClientHost() override { socket_->close(); }
  UdpSocket& socket() override { return *socket_; }
  void addConnectionId(std::span<const std::uint8_t>, const std::shared_ptr<Connection>&) override {}
  void removeConnectionId(std::span<const std::uint8_t>) override {}
  void connectionClosed(Connection&) override { socket_->close(); }

  asio::awaitable<void> run(std::weak_ptr<Connection> weak) {
    auto self = shared_from_this();
    std::vector<std::uint8_t> buf(kReceiveBuffer);
    // Only the server we dialled speaks to this socket; an error the kernel
    // reports (its port unreachable) ends the connection.
    co_await readFor(
        std::move(weak), socket_, buf,
        [](Connection& c, const SockAddr& from, std::span<const std::uint8_t> d) {
          if (from == c.remote()) c.feed(from, d);
        },
        [](Connection& c, const Error& e) {
          c.networkError(e);
          return false;
        });
  }

 private:
  std::shared_ptr<UdpSocket> socket_;
};

}  // namespace

asio::awaitable<Result<std::shared_ptr<Connection>>> dial(Context ctx, AddrPort remote, tls::ClientContext tls,
                                                          DialOptions options) {
  auto executor = co_await asio::this_coro::executor;
  if (ctx.done()) co_return fail(ctx.err());
  bool v6 = remote.addr().unmap().is6();
  auto sock = options.socketFactory ? options.socketFactory(executor, v6) : systemSocket(executor, v6);
  if (!sock) co_return fail(sock.error());
  std::string name = options.serverName.empty() ? remote.addr().unmap().toString() : options.serverName;
  auto ssl = tls.newSession(name, options.echConfigList);
  if (!ssl) co_return fail(ssl.error());
  auto host = std::make_shared<ClientHost>(std::move(*sock));
  auto conn = Connection::client(host, SockAddr::of(AddrPort(remote.addr().unmap(), remote.port())),
                                 std::move(*ssl), options.transport, options.application, options.token);
  if (!conn) co_return fail(conn.error());
  std::shared_ptr<Connection> c = *conn;
  asio::co_spawn(executor, host->run(c), asio::detached);
  if (auto s = c->start(); !s) co_return fail(s.error());
  auto s = co_await c->handshake(ctx);
  if (!s) {
    if (ctx.done()) {
      c->close(0);
      co_return fail(ctx.err());
    }
    c->close(0);
    co_return fail(s.error());
  }
  co_return c;
}

}  // namespace marlevo::quic
