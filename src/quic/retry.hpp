// Stateless Retry tokens: the server proves that a client owns its source
// address before it keeps any state for it. A token says when it was minted
// and which destination connection ID the client first used, and an
// HMAC-SHA-256 under a key only this server knows binds it to the client's
// address and port and to the connection ID the Retry told it to use.
//
//   magic (1) | minted, ms since the epoch (8) | odcid length (1) | odcid | MAC (32)
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "core/clock.hpp"
#include "core/encoding.hpp"
#include "quic/udp.hpp"

namespace marlevo::quic {

class RetryTokens {
 public:
  static constexpr std::uint8_t kMagic = 0xb6;
  static constexpr std::size_t kMaxLength = 1 + 8 + 1 + 20 + 32;

  // A fresh random key; `clock` decides expiry and must outlive this.
  explicit RetryTokens(const Clock& clock = systemClock());

  Bytes mint(const SockAddr& client, std::span<const std::uint8_t> odcid,
             std::span<const std::uint8_t> retryScid) const;
  // The original destination connection ID of a valid token for `client`
  // arriving on an Initial sent to `dcid`. Errors: errs::invalidToken() for
  // anything forged, altered or for another address, errs::expiredToken()
  // once kRetryTokenLifetime has passed.
  Result<Bytes> validate(std::span<const std::uint8_t> token, const SockAddr& client,
                         std::span<const std::uint8_t> dcid) const;

  // True when a token has our Retry layout (others, e.g. from NEW_TOKEN of
  // another server, are treated as no token at all).
  static bool isRetryToken(std::span<const std::uint8_t> token) { return !token.empty() && token[0] == kMagic; }

 private:
  std::array<std::uint8_t, 32> mac(std::span<const std::uint8_t> body, const SockAddr& client,
                                   std::span<const std::uint8_t> scid) const;
  const Clock& clock_;
  std::array<std::uint8_t, 32> key_{};
};

}  // namespace marlevo::quic
