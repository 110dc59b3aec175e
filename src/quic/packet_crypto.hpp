// The packet-protection callbacks of ngtcp2 over the TLS module's AEAD and
// header-protection objects, for connections and for the stateless packets
// of the server (Retry, a refusing CONNECTION_CLOSE). Internal to src/quic.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include "tls/quic_crypto.hpp"

namespace marlevo::quic::detail {

int sealPacket(std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* ctx,
               const std::uint8_t* plaintext, std::size_t plaintextLen, const std::uint8_t* nonce,
               std::size_t nonceLen, const std::uint8_t* aad, std::size_t aadLen);
int openPacket(std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* ctx,
               const std::uint8_t* ciphertext, std::size_t len, const std::uint8_t* nonce, std::size_t nonceLen,
               const std::uint8_t* aad, std::size_t aadLen);
int headerMask(std::uint8_t* dest, const ngtcp2_crypto_cipher* hp, const ngtcp2_crypto_cipher_ctx* ctx,
               const std::uint8_t* sample);
ngtcp2_crypto_aead aeadOf(const tls::quic::Suite& s);
ngtcp2_crypto_cipher cipherOf(const tls::quic::Suite& s);

}  // namespace marlevo::quic::detail
