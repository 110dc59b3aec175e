#include "quic/callbacks.hpp"

#include <boost/asio/post.hpp>

#include "core/random.hpp"
#include "quic/connection.hpp"
#include "quic/keys.hpp"
#include "quic/packet_crypto.hpp"

namespace marlevo::quic {

using tls::quic::Level;

namespace {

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

}  // namespace

// A friend of Connection: the callbacks reach into its state.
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
    // The application binds its streams at once (a server's did with its
    // 1-RTT keys): stream data may follow in the very same datagram.
    if (auto s = c.streamsReady(); !s) {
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
    return detail::nextKeys(*c.suite_, rxSecret, txSecret, rxAead, rxIv, txAead, txIv, curRx, curTx, len);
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

namespace detail {

ngtcp2_callbacks connectionCallbacks(bool server) { return Callbacks::make(server); }

}  // namespace detail

}  // namespace marlevo::quic
