#include "quic/packet_crypto.hpp"

namespace marlevo::quic::detail {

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

}  // namespace marlevo::quic::detail
