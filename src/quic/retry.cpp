#include "quic/retry.hpp"

#include <cstring>

#include <netinet/in.h>

#include "core/random.hpp"
#include "quic/config.hpp"
#include "quic/errors.hpp"
#include "tls/crypto.hpp"

namespace marlevo::quic {

namespace {

std::int64_t millis(Clock::SystemTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

RetryTokens::RetryTokens(const Clock& clock) : clock_(clock) {
  if (!randomBytes(key_)) std::abort();  // no key, no address validation
}

std::array<std::uint8_t, 32> RetryTokens::mac(std::span<const std::uint8_t> body, const SockAddr& client,
                                              std::span<const std::uint8_t> scid) const {
  // body | family | address | port | retry source connection ID
  std::uint8_t buf[kMaxLength + 1 + 16 + 2 + 20];
  std::size_t n = 0;
  std::memcpy(buf, body.data(), body.size());
  n += body.size();
  AddrPort ap = client.addrPort();
  IPAddr ip = ap.addr().unmap();
  buf[n++] = ip.is4() ? 4 : 6;
  std::memcpy(buf + n, ip.data(), ip.size());
  n += ip.size();
  buf[n++] = static_cast<std::uint8_t>(ap.port() >> 8);
  buf[n++] = static_cast<std::uint8_t>(ap.port());
  std::size_t sl = std::min<std::size_t>(scid.size(), 20);
  if (sl > 0) std::memcpy(buf + n, scid.data(), sl);
  n += sl;
  return tls::hmacSHA256(key_, {buf, n});
}

Bytes RetryTokens::mint(const SockAddr& client, std::span<const std::uint8_t> odcid,
                        std::span<const std::uint8_t> retryScid) const {
  Bytes t;
  t.reserve(kMaxLength);
  t.push_back(kMagic);
  auto ms = static_cast<std::uint64_t>(millis(clock_.now()));
  for (int i = 7; i >= 0; --i) t.push_back(static_cast<std::uint8_t>(ms >> (8 * i)));
  std::size_t ol = std::min<std::size_t>(odcid.size(), 20);
  t.push_back(static_cast<std::uint8_t>(ol));
  t.insert(t.end(), odcid.begin(), odcid.begin() + static_cast<std::ptrdiff_t>(ol));
  auto m = mac(t, client, retryScid);
  t.insert(t.end(), m.begin(), m.end());
  return t;
}

Result<Bytes> RetryTokens::validate(std::span<const std::uint8_t> token, const SockAddr& client,
                                    std::span<const std::uint8_t> dcid) const {
  if (token.size() < 1 + 8 + 1 + 32 || token[0] != kMagic) return fail(errs::invalidToken());
  std::size_t ol = token[9];
  if (ol > 20 || token.size() != 1 + 8 + 1 + ol + 32) return fail(errs::invalidToken());
  auto body = token.first(10 + ol);
  auto want = mac(body, client, dcid);
  if (!tls::constantTimeEqual(want, token.subspan(10 + ol))) return fail(errs::invalidToken());
  std::uint64_t ms = 0;
  for (int i = 1; i <= 8; ++i) ms = ms << 8 | token[static_cast<std::size_t>(i)];
  std::int64_t now = millis(clock_.now());
  std::int64_t minted = static_cast<std::int64_t>(ms);
  auto lifetime = std::chrono::duration_cast<std::chrono::milliseconds>(kRetryTokenLifetime).count();
  // A token from the future is as wrong as an old one.
  if (now - minted > lifetime || minted - now > lifetime) return fail(errs::expiredToken());
  return Bytes(token.begin() + 10, token.begin() + 10 + static_cast<std::ptrdiff_t>(ol));
}

}  // namespace marlevo::quic
