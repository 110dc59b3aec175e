#include "quic/keys.hpp"

#include <cstring>

#include "quic/connection.hpp"

namespace marlevo::quic {

using tls::quic::Level;

namespace {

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

}  // namespace

namespace detail {

int nextKeys(const tls::quic::Suite& suite, std::uint8_t* rxSecret, std::uint8_t* txSecret,
             ngtcp2_crypto_aead_ctx* rxAead, std::uint8_t* rxIv, ngtcp2_crypto_aead_ctx* txAead, std::uint8_t* txIv,
             const std::uint8_t* curRx, const std::uint8_t* curTx, std::size_t len) {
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

}  // namespace detail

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
  if (server_ && level == Level::handshake) helloDone_ = true;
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
  // The peer's transport parameters are in (with the handshake keys), so a
  // server may open its streams now and send on them as 0.5-RTT data.
  if (server_ && level == Level::application && write) return streamsReady();
  return {};
}

Status Connection::streamsReady() {
  if (streamsReady_) return {};
  streamsReady_ = true;
  return app_->onStreamsReady();
}

}  // namespace marlevo::quic
