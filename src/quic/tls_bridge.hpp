// The TLS bridge of a connection: BoringSSL's QUIC interface (its
// SSL_QUIC_METHOD) mapped onto ngtcp2. A new secret installs the keys of its
// level, handshake data becomes CRYPTO data, an alert the connection's TLS
// alert. Internal to src/quic.
#pragma once

#include "quic/connection.hpp"

namespace marlevo::quic {

class Connection::Tls final : public tls::quic::QuicHandler {
 public:
  explicit Tls(Connection& c) : c_(c) {}
  bool onSecret(tls::quic::Level level, bool write, std::uint16_t cipher,
                std::span<const std::uint8_t> secret) override;
  bool onHandshakeData(tls::quic::Level level, std::span<const std::uint8_t> data) override;
  bool onAlert(tls::quic::Level level, std::uint8_t alert) override;

 private:
  Connection& c_;
};

}  // namespace marlevo::quic
