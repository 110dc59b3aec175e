#include "quic/tls_bridge.hpp"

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

}  // namespace

bool Connection::Tls::onSecret(Level level, bool write, std::uint16_t cipher, std::span<const std::uint8_t> secret) {
  auto s = c_.installKeys(level, write, cipher, secret);
  if (!s) {
    if (!c_.callbackFailure_) c_.callbackFailure_ = s.error();
    return false;
  }
  return true;
}

bool Connection::Tls::onHandshakeData(Level level, std::span<const std::uint8_t> data) {
  return ngtcp2_conn_submit_crypto_data(c_.conn_, ngLevel(level), data.data(), data.size()) == 0;
}

bool Connection::Tls::onAlert(Level, std::uint8_t alert) {
  ngtcp2_conn_set_tls_alert(c_.conn_, alert);
  return true;
}

}  // namespace marlevo::quic
