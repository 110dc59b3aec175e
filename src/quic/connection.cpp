#include "quic/connection.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <unordered_set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "core/byte_ring.hpp"
#include "core/random.hpp"
#include "quic/packet_crypto.hpp"

namespace marlevo::quic {

using tls::quic::Level;

namespace {

ngtcp2_crypto_level ngLevel(Level l) {
  switch (l) {
    case Level::initial:
      return NGTCP2_CRYPTO_LEVEL_INITIAL;
    case Level::early:
      return NGTCP2_CRYPTO_LEVEL_EARLY;
    case Level::handshake:
      return NGTCP2_CRYPTO_LEVEL_HANDSHAKE;
    case Level::application:
      break;
  }
  return NGTCP2_CRYPTO_LEVEL_APPLICATION;
}

Level tlsLevel(ngtcp2_crypto_level l) {
  switch (l) {
    case NGTCP2_CRYPTO_LEVEL_INITIAL:
      return Level::initial;
    case NGTCP2_CRYPTO_LEVEL_EARLY:
      return Level::early;
    case NGTCP2_CRYPTO_LEVEL_HANDSHAKE:
      return Level::handshake;
    default:
      return Level::application;
  }
}

std::uint64_t nanos(std::chrono::milliseconds d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

ngtcp2_cid randomCid() {
  ngtcp2_cid cid{};
  cid.datalen = kConnectionIdLength;
  (void)randomBytes({cid.data, cid.datalen});
  return cid;
}

// Owned crypto contexts handed to ngtcp2, which frees them through the
// delete callbacks.
struct KeyContexts {
  ngtcp2_crypto_aead_ctx aead{};
  ngtcp2_crypto_cipher_ctx hp{};
  ~KeyContexts() {
    delete static_cast<tls::quic::PacketAead*>(aead.native_handle);
    delete static_cast<tls::quic::HeaderMask*>(hp.native_handle);
  }
  void release() {
    aead.native_handle = nullptr;
    hp.native_handle = nullptr;
  }
};

Status makeContexts(const tls::quic::Suite& suite, const tls::quic::PacketKeys& keys, KeyContexts& out, bool withHp) {
  auto aead = tls::quic::PacketAead::make(suite.cipher, {keys.key.data(), suite.keyLen});
  if (!aead) return fail(aead.error());
  out.aead.native_handle = aead->release();
  if (withHp) {
    auto hp = tls::quic::HeaderMask::make(suite.cipher, {keys.hp.data(), suite.keyLen});
    if (!hp) return fail(hp.error());
    out.hp.native_handle = hp->release();
  }
  return {};
}

ngtcp2_crypto_ctx cryptoCtx(const tls::quic::Suite& s) {
  ngtcp2_crypto_ctx c{};
  c.aead.native_handle = const_cast<tls::quic::Suite*>(&s);
  c.aead.max_overhead = s.tagLen;
  c.md.native_handle = const_cast<tls::quic::Suite*>(&s);
  c.hp.native_handle = const_cast<tls::quic::Suite*>(&s);
  c.max_encryption = s.maxEncryption;
  c.max_decryption_failure = s.maxDecryptionFailure;
  return c;
}

Error streamResetError(std::uint64_t code) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "stream reset by peer with code 0x%llx", static_cast<unsigned long long>(code));
  return Error::New(buf);
}

}  // namespace

namespace detail {

int sealPacket(std::uint8_t* dest, const ngtcp2_crypto_aead*, const ngtcp2_crypto_aead_ctx* ctx,
               const std::uint8_t* plaintext, std::size_t plaintextLen, const std::uint8_t* nonce,
               std::size_t nonceLen, const std::uint8_t* aad, std::size_t aadLen) {
  auto* a = static_cast<const tls::quic::PacketAead*>(ctx->native_handle);
  return a->seal(dest, {plaintext, plaintextLen}, {nonce, nonceLen}, {aad, aadLen}) ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

int openPacket(std::uint8_t* dest, const ngtcp2_crypto_aead*, const ngtcp2_crypto_aead_ctx* ctx,
               const std::uint8_t* ciphertext, std::size_t len, const std::uint8_t* nonce, std::size_t nonceLen,
               const std::uint8_t* aad, std::size_t aadLen) {
  auto* a = static_cast<const tls::quic::PacketAead*>(ctx->native_handle);
  return a->open(dest, {ciphertext, len}, {nonce, nonceLen}, {aad, aadLen}) ? 0 : NGTCP2_ERR_DECRYPT;
}

int headerMask(std::uint8_t* dest, const ngtcp2_crypto_cipher*, const ngtcp2_crypto_cipher_ctx* ctx,
               const std::uint8_t* sample) {
  return static_cast<const tls::quic::HeaderMask*>(ctx->native_handle)->mask(dest, sample) ? 0
                                                                                          : NGTCP2_ERR_CALLBACK_FAILURE;
}

ngtcp2_crypto_aead aeadOf(const tls::quic::Suite& s) {
  ngtcp2_crypto_aead a{};
  a.native_handle = const_cast<tls::quic::Suite*>(&s);
  a.max_overhead = s.tagLen;
  return a;
}

ngtcp2_crypto_cipher cipherOf(const tls::quic::Suite& s) {
  ngtcp2_crypto_cipher c{};
  c.native_handle = const_cast<tls::quic::Suite*>(&s);
  return c;
}

}  // namespace detail

// --- TLS bridge --------------------------------------------------------------

class Connection::Tls final : public tls::quic::QuicHandler {
 public:
  explicit Tls(Connection& c) : c_(c) {}
  bool onSecret(Level level, bool write, std::uint16_t cipher, std::span<const std::uint8_t> secret) override {
    auto s = c_.installKeys(level, write, cipher, secret);
    if (!s) {
      if (!c_.callbackFailure_) c_.callbackFailure_ = s.error();
      return false;
    }
    return true;
  }
  bool onHandshakeData(Level level, std::span<const std::uint8_t> data) override {
    return ngtcp2_conn_submit_crypto_data(c_.conn_, ngLevel(level), data.data(), data.size()) == 0;
  }
  bool onAlert(Level, std::uint8_t alert) override {
    ngtcp2_conn_set_tls_alert(c_.conn_, alert);
    return true;
  }

 private:
  Connection& c_;
};

// --- ngtcp2 callbacks --------------------------------------------------------

struct Callbacks {
  static Connection& self(void* user) { return *static_cast<Connection*>(user); }

  static int clientInitial(ngtcp2_conn* conn, void* user) {
    Connection& c = self(user);
    if (!c.installInitialKeys(*ngtcp2_conn_get_dcid(conn), false, NGTCP2_PROTO_VER_V1)) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    if (auto s = tls::quic::startQuicHandshake(c.ssl_.get()); !s) {
      c.tlsFailure_ = s.error();
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
  }

  static int recvClientInitial(ngtcp2_conn*, const ngtcp2_cid* dcid, void* user) {
    return self(user).installInitialKeys(*dcid, false, NGTCP2_PROTO_VER_V1) ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
  }

  static int recvCryptoData(ngtcp2_conn* conn, ngtcp2_crypto_level level, std::uint64_t, const std::uint8_t* data,
                            std::size_t len, void* user) {
    Connection& c = self(user);
    auto r = tls::quic::provideQuicData(c.ssl_.get(), tlsLevel(level), {data, len});
    if (!r) {
      if (int e = ngtcp2_conn_get_tls_error(conn)) return e;
      if (!c.tlsFailure_) c.tlsFailure_ = c.callbackFailure_ ? c.callbackFailure_ : r.error();
      return NGTCP2_ERR_CRYPTO;
    }
    if (*r && !c.tlsComplete_) {
      c.tlsComplete_ = true;
      ngtcp2_conn_handshake_completed(conn);
    }
    return 0;
  }

  static int handshakeCompleted(ngtcp2_conn*, void* user) {
    Connection& c = self(user);
    c.handshakeDone_ = true;
    // The application binds its streams at once: stream data may follow in
    // the very same datagram.
    if (auto s = c.app_->onHandshakeDone(); !s) {
      c.callbackFailure_ = s.error();
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    // Waiters learn of it outside packet processing.
    asio::post(c.executor_, [w = c.weak_from_this()] {
      auto sp = w.lock();
      if (!sp || sp->closed_) return;
      sp->appStarted_ = true;
      if (sp->server_) sp->host_->handshakeDone(sp);
      sp->changed_.notify();
      sp->scheduleWrite();
    });
    return 0;
  }

  static constexpr auto encrypt = detail::sealPacket;
  static constexpr auto decrypt = detail::openPacket;
  static constexpr auto hpMask = detail::headerMask;

  static int recvStreamData(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                            const std::uint8_t* data, std::size_t len, void* user, void*) {
    Connection& c = self(user);
    return c.report(c.app_->onStreamData(id, {data, len}, flags & NGTCP2_STREAM_DATA_FLAG_FIN));
  }

  static int ackedStreamData(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t len, void* user, void*) {
    Connection& c = self(user);
    return c.report(c.app_->onStreamAcked(id, len));
  }

  static int streamOpen(ngtcp2_conn*, std::int64_t id, void* user) {
    self(user).app_->onStreamOpened(id);
    return 0;
  }

  static int streamClose(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* user,
                         void*) {
    Connection& c = self(user);
    // The peer may open another stream in place of this one: ngtcp2 leaves
    // granting it to us.
    if (!ngtcp2_conn_is_local_stream(conn, id)) {
      if (ngtcp2_is_bidi_stream(id)) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
      else ngtcp2_conn_extend_max_streams_uni(conn, 1);
    }
    std::optional<std::uint64_t> err;
    if (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) err = code;
    return c.report(c.app_->onStreamClosed(id, err));
  }

  static int streamReset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user, void*) {
    Connection& c = self(user);
    return c.report(c.app_->onStreamReset(id, code));
  }

  static int stopSending(ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* user, void*) {
    Connection& c = self(user);
    return c.report(c.app_->onStopSending(id, code));
  }

  static int recvRetry(ngtcp2_conn*, const ngtcp2_pkt_hd* hd, void* user) {
    return self(user).installInitialKeys(hd->scid, false, NGTCP2_PROTO_VER_V1) ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
  }

  static int moreStreams(ngtcp2_conn*, std::uint64_t, void* user) {
    Connection& c = self(user);
    c.app_->onMoreStreams();
    c.changed_.notify();
    return 0;
  }

  static void rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { (void)randomBytes({dest, len}); }

  static int newConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* user) {
    Connection& c = self(user);
    cid->datalen = cidlen;
    if (!randomBytes({cid->data, cidlen}) || !randomBytes({token, NGTCP2_STATELESS_RESET_TOKENLEN})) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    if (c.server_) c.host_->addConnectionId({cid->data, cid->datalen}, c.shared_from_this());
    return 0;
  }

  static int removeConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
    Connection& c = self(user);
    if (c.server_) c.host_->removeConnectionId({cid->data, cid->datalen});
    return 0;
  }

  static int updateKey(ngtcp2_conn*, std::uint8_t* rxSecret, std::uint8_t* txSecret, ngtcp2_crypto_aead_ctx* rxAead,
                       std::uint8_t* rxIv, ngtcp2_crypto_aead_ctx* txAead, std::uint8_t* txIv,
                       const std::uint8_t* curRx, const std::uint8_t* curTx, std::size_t len, void* user) {
    Connection& c = self(user);
    if (!c.suite_) return NGTCP2_ERR_CALLBACK_FAILURE;
    const auto& suite = *c.suite_;
    tls::quic::PacketKeys rk, tk;
    KeyContexts rc, tc;
    if (!tls::quic::nextSecret(suite, {curRx, len}, {rxSecret, len}) ||
        !tls::quic::derivePacketKeys(suite, {rxSecret, len}, rk, false) ||
        !tls::quic::nextSecret(suite, {curTx, len}, {txSecret, len}) ||
        !tls::quic::derivePacketKeys(suite, {txSecret, len}, tk, false) || !makeContexts(suite, rk, rc, false) ||
        !makeContexts(suite, tk, tc, false)) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    std::memcpy(rxIv, rk.iv.data(), suite.ivLen);
    std::memcpy(txIv, tk.iv.data(), suite.ivLen);
    *rxAead = rc.aead;
    *txAead = tc.aead;
    rc.release();
    tc.release();
    return 0;
  }

  static int extendMaxStreamData(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
    Connection& c = self(user);
    c.app_->onWritable(id);
    return 0;
  }

  static void deleteAead(ngtcp2_conn*, ngtcp2_crypto_aead_ctx* ctx, void*) {
    delete static_cast<tls::quic::PacketAead*>(ctx->native_handle);
    ctx->native_handle = nullptr;
  }

  static void deleteCipher(ngtcp2_conn*, ngtcp2_crypto_cipher_ctx* ctx, void*) {
    delete static_cast<tls::quic::HeaderMask*>(ctx->native_handle);
    ctx->native_handle = nullptr;
  }

  static int recvDatagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* user) {
    Connection& c = self(user);
    return c.report(c.app_->onDatagram({data, len}));
  }

  static int lostDatagram(ngtcp2_conn*, std::uint64_t, void* user) {
    ++self(user).dgramStats_.lost;
    return 0;
  }

  static int pathChallenge(ngtcp2_conn*, std::uint8_t* data, void*) {
    return randomBytes({data, NGTCP2_PATH_CHALLENGE_DATALEN}) ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
  }

  static int versionNegotiation(ngtcp2_conn*, std::uint32_t version, const ngtcp2_cid* dcid, void* user) {
    return self(user).installInitialKeys(*dcid, true, version) ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
  }

  static ngtcp2_callbacks make(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
      cb.recv_client_initial = recvClientInitial;
    } else {
      cb.client_initial = clientInitial;
      cb.recv_retry = recvRetry;
    }
    cb.recv_crypto_data = recvCryptoData;
    cb.handshake_completed = handshakeCompleted;
    cb.encrypt = encrypt;
    cb.decrypt = decrypt;
    cb.hp_mask = hpMask;
    cb.recv_stream_data = recvStreamData;
    cb.acked_stream_data_offset = ackedStreamData;
    cb.stream_open = streamOpen;
    cb.stream_close = streamClose;
    cb.stream_reset = streamReset;
    cb.stream_stop_sending = stopSending;
    cb.extend_max_local_streams_bidi = moreStreams;
    cb.extend_max_local_streams_uni = moreStreams;
    cb.rand = rand;
    cb.get_new_connection_id = newConnectionId;
    cb.remove_connection_id = removeConnectionId;
    cb.update_key = updateKey;
    cb.extend_max_stream_data = extendMaxStreamData;
    cb.delete_crypto_aead_ctx = deleteAead;
    cb.delete_crypto_cipher_ctx = deleteCipher;
    cb.recv_datagram = recvDatagram;
    cb.lost_datagram = lostDatagram;
    cb.get_path_challenge_data = pathChallenge;
    cb.version_negotiation = versionNegotiation;
    return cb;
  }
};

// --- raw streams ---------------------------------------------------------------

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

// --- connection ------------------------------------------------------------------

Connection::Connection(std::shared_ptr<Host> host, bool server, const SockAddr& remote, tls::SslPtr ssl, const TransportConfig& config)
    : host_(std::move(host)),
      server_(server),
      executor_(host_->socket().executor()),
      remote_(remote),
      ssl_(std::move(ssl)),
      config_(config),
      ctx_(Context::background().child()),
      changed_(executor_),
      timer_(executor_),
      packetSize_(std::max<std::size_t>(config.initialPacketSize, NGTCP2_MAX_UDP_PAYLOAD_SIZE)),
      sendBuf_(packetSize_ * kSendBatch) {}

Connection::~Connection() {
  if (ssl_) tls::quic::detachQuic(ssl_.get());
  if (conn_) ngtcp2_conn_del(conn_);
  ctx_.cancel(errs::closed());
}

const SockAddr& Connection::local() const { return host_->socket().local(); }

std::uint64_t Connection::now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

Result<std::shared_ptr<Connection>> Connection::server(std::shared_ptr<Host> host, const SockAddr& remote, tls::SslPtr ssl,
                                                       const TransportConfig& config, const ServerInit& init,
                                                       const ApplicationFactory& app) {
  std::shared_ptr<Connection> c(new Connection(std::move(host), true, remote, std::move(ssl), config));
  if (auto s = c->init(init.clientScid, randomCid(), &init, app, init.token); !s) return fail(s.error());
  return c;
}

Result<std::shared_ptr<Connection>> Connection::client(std::shared_ptr<Host> host, const SockAddr& remote, tls::SslPtr ssl,
                                                       const TransportConfig& config, const ApplicationFactory& app,
                                                       std::span<const std::uint8_t> token) {
  std::shared_ptr<Connection> c(new Connection(std::move(host), false, remote, std::move(ssl), config));
  if (auto s = c->init(randomCid(), randomCid(), nullptr, app, token); !s) return fail(s.error());
  return c;
}

Status Connection::init(const ngtcp2_cid& dcid, const ngtcp2_cid& scid, const ServerInit* srv,
                        const ApplicationFactory& appFactory, std::span<const std::uint8_t> token) {
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now();
  settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  settings.max_tx_udp_payload_size = packetSize_;
  settings.no_tx_udp_payload_size_shaping = 1;
  settings.no_pmtud = 1;
  settings.handshake_timeout = nanos(config_.handshakeTimeout);
  settings.max_window = config_.maxConnectionWindow;
  settings.max_stream_window = config_.maxStreamWindow;
  if (!token.empty()) {
    settings.token.base = const_cast<std::uint8_t*>(token.data());
    settings.token.len = token.size();
  }

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = config_.streamWindow;
  params.initial_max_stream_data_bidi_remote = config_.streamWindow;
  params.initial_max_stream_data_uni = config_.streamWindow;
  params.initial_max_data = config_.connectionWindow;
  params.initial_max_streams_bidi = config_.maxIncomingBidiStreams;
  params.initial_max_streams_uni = config_.maxIncomingUniStreams;
  params.max_idle_timeout = nanos(config_.idleTimeout);
  params.max_datagram_frame_size = config_.datagrams ? kMaxDatagramFrame : 0;
  params.max_udp_payload_size = 1500;
  params.disable_active_migration = 1;
  if (srv) {
    params.original_dcid = srv->retried ? srv->originalDcid : srv->clientDcid;
    // ngtcp2 0.12 leaves these to the server application.
    params.initial_scid = scid;
    if (srv->retried) {
      params.retry_scid = srv->clientDcid;
      params.retry_scid_present = 1;
    }
    params.stateless_reset_token_present = 1;
    (void)randomBytes(params.stateless_reset_token);
  }

  const SockAddr& local = host_->socket().local();
  ngtcp2_path path{};
  path.local.addr = const_cast<sockaddr*>(local.get());
  path.local.addrlen = local.len;
  path.remote.addr = const_cast<sockaddr*>(remote_.get());
  path.remote.addrlen = remote_.len;

  ngtcp2_callbacks cb = Callbacks::make(server_);
  int rv = server_ ? ngtcp2_conn_server_new(&conn_, &dcid, &scid, &path, srv->version, &cb, &settings, &params,
                                            nullptr, this)
                   : ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                            nullptr, this);
  if (rv != 0) {
    conn_ = nullptr;
    return fail(std::string("creating QUIC connection failed: ") + ngtcp2_strerror(rv));
  }
  ngtcp2_conn_set_tls_native_handle(conn_, ssl_.get());
  if (config_.keepAlive.count() > 0) ngtcp2_conn_set_keep_alive_timeout(conn_, nanos(config_.keepAlive));

  std::uint8_t tp[512];
  ngtcp2_ssize n = ngtcp2_conn_encode_local_transport_params(conn_, tp, sizeof(tp));
  if (n < 0) return fail("encoding QUIC transport parameters failed");
  tlsBridge_ = std::make_unique<Tls>(*this);
  if (auto s = tls::quic::attachQuic(ssl_.get(), tlsBridge_.get(), {tp, static_cast<std::size_t>(n)}); !s) {
    return s;
  }

  if (appFactory) app_ = appFactory(*this);
  if (!app_) {
    auto raw = std::make_shared<RawStreams>(*this);
    raw_ = raw.get();
    app_ = std::move(raw);
  }
  return {};
}

std::vector<ngtcp2_cid> Connection::sourceIds() const {
  std::vector<ngtcp2_cid> ids(ngtcp2_conn_get_num_scid(conn_));
  ids.resize(ngtcp2_conn_get_scid(conn_, ids.data()));
  return ids;
}

Status Connection::start() {
  writeNow();
  if (closed_) return fail(ctx_.cause());
  return {};
}

Status Connection::installInitialKeys(const ngtcp2_cid& dcid, bool vneg, std::uint32_t version) {
  const auto& suite = tls::quic::initialSuite();
  tls::quic::InitialSecrets secrets;
  tls::quic::PacketKeys rx, tx;
  auto rxSecret = server_ ? std::span<const std::uint8_t>(secrets.client) : std::span<const std::uint8_t>(secrets.server);
  auto txSecret = server_ ? std::span<const std::uint8_t>(secrets.server) : std::span<const std::uint8_t>(secrets.client);
  if (auto s = tls::quic::initialSecrets({dcid.data, dcid.datalen}, secrets); !s) return s;
  if (auto s = tls::quic::derivePacketKeys(suite, rxSecret, rx); !s) return s;
  if (auto s = tls::quic::derivePacketKeys(suite, txSecret, tx); !s) return s;
  KeyContexts rc, tc;
  if (auto s = makeContexts(suite, rx, rc, true); !s) return s;
  if (auto s = makeContexts(suite, tx, tc, true); !s) return s;
  if (!vneg) {
    ngtcp2_crypto_ctx ictx = cryptoCtx(suite);
    ngtcp2_conn_set_initial_crypto_ctx(conn_, &ictx);
  }
  int rv = vneg ? ngtcp2_conn_install_vneg_initial_key(conn_, version, &rc.aead, rx.iv.data(), &rc.hp, &tc.aead,
                                                       tx.iv.data(), &tc.hp, suite.ivLen)
                : ngtcp2_conn_install_initial_key(conn_, &rc.aead, rx.iv.data(), &rc.hp, &tc.aead, tx.iv.data(),
                                                  &tc.hp, suite.ivLen);
  if (rv != 0) return fail("installing QUIC initial keys failed");
  rc.release();
  tc.release();
  if (!server_ && !vneg && !ngtcp2_conn_after_retry(conn_)) {
    auto retry = tls::quic::PacketAead::make(tls::quic::Cipher::aes128gcm, tls::quic::retryKeyV1());
    if (!retry) return fail(retry.error());
    ngtcp2_crypto_aead aead = cryptoCtx(suite).aead;
    ngtcp2_crypto_aead_ctx actx{retry->release()};
    ngtcp2_conn_set_retry_aead(conn_, &aead, &actx);
  }
  return {};
}

Status Connection::installKeys(Level level, bool write, std::uint16_t cipher, std::span<const std::uint8_t> secret) {
  if (level == Level::early) return {};  // no 0-RTT
  const tls::quic::Suite* suite = tls::quic::suiteOf(cipher);
  if (!suite) return fail("unsupported QUIC cipher suite");
  if (!suite_) {
    suite_ = suite;
    ngtcp2_crypto_ctx c = cryptoCtx(*suite);
    ngtcp2_conn_set_crypto_ctx(conn_, &c);
  }
  auto decodePeerParams = [&]() -> Status {
    auto tp = tls::quic::peerTransportParams(ssl_.get());
    int rv = ngtcp2_conn_decode_remote_transport_params(conn_, tp.data(), tp.size());
    if (rv != 0) {
      ngtcp2_conn_set_tls_error(conn_, rv);
      return fail(std::string("invalid QUIC transport parameters: ") + ngtcp2_strerror(rv));
    }
    return {};
  };
  if (server_ && level == Level::handshake && !ngtcp2_conn_get_remote_transport_params(conn_)) {
    if (auto s = decodePeerParams(); !s) return s;
  }
  if (!server_ && level == Level::application && !write) {
    if (auto s = decodePeerParams(); !s) return s;
  }
  tls::quic::PacketKeys keys;
  if (auto s = tls::quic::derivePacketKeys(*suite, secret, keys); !s) return s;
  KeyContexts kc;
  if (auto s = makeContexts(*suite, keys, kc, true); !s) return s;
  int rv = 0;
  if (level == Level::handshake) {
    rv = write ? ngtcp2_conn_install_tx_handshake_key(conn_, &kc.aead, keys.iv.data(), suite->ivLen, &kc.hp)
               : ngtcp2_conn_install_rx_handshake_key(conn_, &kc.aead, keys.iv.data(), suite->ivLen, &kc.hp);
  } else if (level == Level::application) {
    rv = write ? ngtcp2_conn_install_tx_key(conn_, secret.data(), secret.size(), &kc.aead, keys.iv.data(),
                                            suite->ivLen, &kc.hp)
               : ngtcp2_conn_install_rx_key(conn_, secret.data(), secret.size(), &kc.aead, keys.iv.data(),
                                            suite->ivLen, &kc.hp);
  }
  if (rv != 0) return fail(std::string("installing QUIC keys failed: ") + ngtcp2_strerror(rv));
  kc.release();
  return {};
}

// --- reading -------------------------------------------------------------------------

void Connection::feed(const SockAddr& from, std::span<const std::uint8_t> packet) {
  if (closed_ || packet.empty()) return;
  const SockAddr& local = host_->socket().local();
  ngtcp2_path path{};
  path.local.addr = const_cast<sockaddr*>(local.get());
  path.local.addrlen = local.len;
  path.remote.addr = const_cast<sockaddr*>(from.get());
  path.remote.addrlen = from.len;
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, packet.data(), packet.size(), now());
  if (rv != 0) {
    handleLibError(rv);
    return;
  }
  // A validated new path (the client's NAT rebound) is where we send now.
  if (const ngtcp2_path* cur = ngtcp2_conn_get_path(conn_)) remote_ = destinationOf(*cur);
  // Acknowledgements and MAX_DATA may have freed room for blocked streams.
  app_->onWritable(-1);
  scheduleWrite();
}

void Connection::networkError(const Error& err) {
  if (closed_) return;
  terminate(err, nullptr);
}

// --- writing -------------------------------------------------------------------------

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

// Sends packets left over from a blocked send; false while still blocked.
bool Connection::flushPending() {
  while (pendingCount_ > 0) {
    // Runs of packets for one destination (a path being validated may get
    // its own).
    std::size_t run = 1;
    while (run < pendingCount_ && pendingDest_[pendingFrom_ + run] == pendingDest_[pendingFrom_]) ++run;
    auto sent = host_->socket().send(pendingDest_[pendingFrom_], std::span<const OutPacket>(pendingPkts_ + pendingFrom_, run));
    if (!sent) {
      terminate(sent.error(), nullptr);
      return false;
    }
    pendingFrom_ += sent->packets;
    pendingCount_ -= sent->packets;
    if (sent->blocked) break;
  }
  if (pendingCount_ == 0) {
    pendingFrom_ = 0;
    return true;
  }
  sendBlocked_ = true;
  asio::co_spawn(
      executor_,
      [self = shared_from_this()]() -> asio::awaitable<void> {
        co_await self->host_->socket().waitWritable(self->ctx_);
        self->sendBlocked_ = false;
        self->writeNow();
      },
      asio::detached);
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
  for (int guard = 0; count < maxPackets && guard < 8192; ++guard) {
    std::uint8_t* dest = sendBuf_.data() + count * packetSize_;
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
      pendingPkts_[count] = {dest, static_cast<std::size_t>(nwrite)};
      pendingDest_[count] = destinationOf(ps.path);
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
    if (nwrite < 0) {
      switch (nwrite) {
        case NGTCP2_ERR_WRITE_MORE:
          if (auto s = app_->wrote(p.stream, static_cast<std::size_t>(ndatalen),
                                   p.fin && static_cast<std::size_t>(ndatalen) == total);
              !s) {
            callbackFailure_ = s.error();
            handleLibError(NGTCP2_ERR_CALLBACK_FAILURE);
            return;
          }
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
    if (p.stream >= 0 && ndatalen >= 0) {
      if (auto s = app_->wrote(p.stream, static_cast<std::size_t>(ndatalen),
                               p.fin && static_cast<std::size_t>(ndatalen) == total);
          !s) {
        callbackFailure_ = s.error();
        handleLibError(NGTCP2_ERR_CALLBACK_FAILURE);
        return;
      }
    }
    if (nwrite == 0) break;
    pendingPkts_[count] = {dest, static_cast<std::size_t>(nwrite)};
    pendingDest_[count] = destinationOf(ps.path);
    ++count;
  }
  if (count > 0) {
    for (std::size_t i = 0; i < count; ++i) unpacedBytes_ += pendingPkts_[i].size;
    if (pacingDue()) {
      ngtcp2_conn_update_pkt_tx_time(conn_, ts);
      unpacedBytes_ = 0;
    }
    pendingFrom_ = 0;
    pendingCount_ = count;
    if (!flushPending()) return;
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

// --- closing -------------------------------------------------------------------------

void Connection::handleLibError(int rv) {
  if (closed_) return;
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_connection_close_error peer;
      ngtcp2_conn_get_connection_close_error(conn_, &peer);
      TransportError te;
      te.code = peer.error_code;
      te.application = peer.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
      te.remote = true;
      if (peer.reason) te.reason.assign(reinterpret_cast<const char*>(peer.reason), peer.reasonlen);
      terminate(transportError(std::move(te)), nullptr);
      return;
    }
    case NGTCP2_ERR_IDLE_CLOSE:
      terminate(errs::idleTimeout(), nullptr);
      return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      terminate(errs::handshakeTimeout(), nullptr);
      return;
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_CLOSING:
      terminate(transportError({NGTCP2_INTERNAL_ERROR, false, false, "connection dropped"}), nullptr);
      return;
    case NGTCP2_ERR_CRYPTO: {
      std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, alert, nullptr, 0);
      Error local = tlsFailure_ ? tlsFailure_ : callbackFailure_;
      terminate(transportError({NGTCP2_CRYPTO_ERROR + alert, false, false, local ? local.text() : "TLS alert"}, local),
                &cc);
      return;
    }
    case NGTCP2_ERR_CALLBACK_FAILURE: {
      Error local = tlsFailure_ ? tlsFailure_ : callbackFailure_;
      if (appErrorCode_ && !tlsFailure_) {
        ngtcp2_connection_close_error_set_application_error(&cc, *appErrorCode_, nullptr, 0);
        terminate(transportError({*appErrorCode_, true, false, local ? local.text() : ""}, local), &cc);
        return;
      }
      ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
      if (tlsFailure_) {
        // A failed first flight is a local TLS problem.
        terminate(local, nullptr);
        return;
      }
      terminate(transportError({NGTCP2_INTERNAL_ERROR, false, false, local ? local.text() : "callback failed"}, local),
                &cc);
      return;
    }
    default: {
      ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
      terminate(transportError({cc.error_code, false, false, ngtcp2_strerror(rv)}), &cc);
      return;
    }
  }
}

void Connection::terminate(Error cause, const ngtcp2_connection_close_error* sendClose) {
  if (closed_) return;
  if (sendClose && conn_ && !ngtcp2_conn_is_in_closing_period(conn_) && !ngtcp2_conn_is_in_draining_period(conn_)) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, sendBuf_.data(), packetSize_, sendClose, now());
    if (n > 0) {
      OutPacket p{sendBuf_.data(), static_cast<std::size_t>(n)};
      (void)host_->socket().send(destinationOf(ps.path), std::span<const OutPacket>(&p, 1));
    }
  }
  closed_ = true;
  pendingCount_ = 0;
  timer_.cancel();
  ctx_.cancel(cause);
  auto keep = shared_from_this();
  app_->onClosed(cause);
  changed_.notify();
  host_->connectionClosed(*this);
}

void Connection::setApplicationError(std::uint64_t code, Error err) {
  appErrorCode_ = code;
  callbackFailure_ = std::move(err);
}

Status Connection::updateKeys() {
  if (closed_) return fail(ctx_.cause());
  int rv = ngtcp2_conn_initiate_key_update(conn_, now());
  if (rv != 0) return fail(std::string("key update refused: ") + ngtcp2_strerror(rv));
  scheduleWrite();
  return {};
}

void Connection::close(std::uint64_t appError, std::string_view reason) {
  if (closed_) return;
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  ngtcp2_connection_close_error_set_application_error(&cc, appError, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                      reason.size());
  terminate(transportError({appError, true, false, std::string(reason)}, errs::closed()), &cc);
}

void Connection::closeTransport(std::uint64_t code, std::string_view reason) {
  if (closed_) return;
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  ngtcp2_connection_close_error_set_transport_error(&cc, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                    reason.size());
  terminate(transportError({code, false, false, std::string(reason)}, errs::closed()), &cc);
}

asio::awaitable<Status> Connection::handshake(Context ctx) {
  auto self = shared_from_this();
  while (!appStarted_) {
    if (closed_) co_return fail(ctx_.cause());
    if (auto s = co_await changed_.wait(ctx); !s) co_return s;
  }
  if (closed_) co_return fail(ctx_.cause());
  co_return Status{};
}

// --- datagrams ------------------------------------------------------------------------

bool Connection::peerSupportsDatagrams() const {
  const ngtcp2_transport_params* p = ngtcp2_conn_get_remote_transport_params(conn_);
  return p && p->max_datagram_frame_size > 0;
}

std::size_t Connection::maxDatagramSize() const {
  const ngtcp2_transport_params* p = ngtcp2_conn_get_remote_transport_params(conn_);
  if (!p || p->max_datagram_frame_size == 0) return 0;
  // A DATAGRAM frame is a type byte, a length and the payload; the packet
  // around it a short header (flags, DCID, up to 4 bytes of packet number)
  // and the AEAD tag.
  auto varintLen = [](std::uint64_t v) -> std::size_t { return v < 64 ? 1 : v < 16384 ? 2 : v < (1u << 30) ? 4 : 8; };
  std::size_t byFrame = 0;
  if (p->max_datagram_frame_size > 3) {
    std::uint64_t f = p->max_datagram_frame_size - 1;
    byFrame = static_cast<std::size_t>(f - varintLen(f));
  }
  std::size_t udp = std::min<std::size_t>(ngtcp2_conn_get_max_tx_udp_payload_size(conn_), packetSize_);
  std::size_t overhead = 1 + ngtcp2_conn_get_dcid(conn_)->datalen + 4 + (suite_ ? suite_->tagLen : 16) + 1 + 2;
  std::size_t byPacket = udp > overhead ? udp - overhead : 0;
  return std::min(byFrame, byPacket);
}

Status Connection::sendDatagram(std::span<const std::uint8_t> data) {
  std::span<const std::uint8_t> parts[] = {data};
  return sendDatagram(parts);
}

Status Connection::sendDatagram(std::span<const std::span<const std::uint8_t>> parts) {
  if (closed_) return fail(ctx_.cause());
  if (!peerSupportsDatagrams()) return fail(errs::datagramsUnsupported());
  std::size_t size = 0;
  for (auto p : parts) size += p.size();
  if (size > maxDatagramSize()) return fail(errs::datagramTooLarge());
  if (!dgramOut_.push(parts)) {
    ++dgramStats_.dropped;
    return {};
  }
  scheduleWrite();
  return {};
}

void Connection::countReceivedDatagram(bool kept) {
  ++dgramStats_.received;
  if (!kept) ++dgramStats_.overflow;
  changed_.notify();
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

// --- streams --------------------------------------------------------------------------

Result<std::int64_t> Connection::openBidiStream(void* user) {
  if (closed_) return fail(ctx_.cause());
  std::int64_t id = -1;
  int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, user);
  if (rv != 0) return fail(std::string("opening stream failed: ") + ngtcp2_strerror(rv));
  return id;
}

std::uint64_t Connection::bidiStreamsLeft() const { return closed_ ? 0 : ngtcp2_conn_get_streams_bidi_left(conn_); }

Result<std::int64_t> Connection::openUniStream(void* user) {
  if (closed_) return fail(ctx_.cause());
  std::int64_t id = -1;
  int rv = ngtcp2_conn_open_uni_stream(conn_, &id, user);
  if (rv != 0) return fail(std::string("opening stream failed: ") + ngtcp2_strerror(rv));
  return id;
}

void Connection::consume(std::int64_t id, std::size_t bytes) {
  if (closed_ || bytes == 0) return;
  ngtcp2_conn_extend_max_stream_offset(conn_, id, bytes);
  ngtcp2_conn_extend_max_offset(conn_, bytes);
}

void Connection::shutdownStream(std::int64_t id, std::uint64_t appError) {
  if (closed_) return;
  ngtcp2_conn_shutdown_stream(conn_, id, appError);
  scheduleWrite();
}

void Connection::shutdownStreamRead(std::int64_t id, std::uint64_t appError) {
  if (closed_) return;
  ngtcp2_conn_shutdown_stream_read(conn_, id, appError);
  scheduleWrite();
}

void Connection::shutdownStreamWrite(std::int64_t id, std::uint64_t appError) {
  if (closed_) return;
  ngtcp2_conn_shutdown_stream_write(conn_, id, appError);
  scheduleWrite();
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
