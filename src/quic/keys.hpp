// Key installation: the Initial keys from the client's first destination
// connection ID, the handshake and 1-RTT keys from the secrets TLS hands
// over (Connection::installInitialKeys, installKeys), and the next 1-RTT
// keys of a key update. Every AEAD and header-protection context handed to
// ngtcp2 is owned by it from then on and freed by its delete callbacks.
// Internal to src/quic.
#pragma once

#include <cstddef>
#include <cstdint>

#include <ngtcp2/ngtcp2.h>

#include "tls/quic_crypto.hpp"

namespace marlevo::quic::detail {

// ngtcp2's update_key callback for `suite`: the next secrets of both
// directions after curRx and curTx, with their AEAD contexts and IVs. 0 or
// NGTCP2_ERR_CALLBACK_FAILURE; on failure nothing is handed over.
int nextKeys(const tls::quic::Suite& suite, std::uint8_t* rxSecret, std::uint8_t* txSecret,
             ngtcp2_crypto_aead_ctx* rxAead, std::uint8_t* rxIv, ngtcp2_crypto_aead_ctx* txAead, std::uint8_t* txIv,
             const std::uint8_t* curRx, const std::uint8_t* curTx, std::size_t len);

}  // namespace marlevo::quic::detail
