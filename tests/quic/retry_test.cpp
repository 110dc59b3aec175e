// Retry tokens: what a token binds, and when it stops being good.
#include "core/clock.hpp"
#include "quic/config.hpp"
#include "quic/errors.hpp"
#include "quic/retry.hpp"

#include <gtest/gtest.h>

namespace marlevo::quic {
namespace {

SockAddr addr(std::uint8_t last, std::uint16_t port) { return SockAddr::of(AddrPort(IPAddr::v4(192, 0, 2, last), port)); }

TEST(RetryTokens, BindAddressPortAndConnectionIdAndExpire) {
  FakeClock clock;
  RetryTokens tokens(clock);
  const Bytes odcid{1, 2, 3, 4, 5, 6, 7, 8};
  const Bytes scid(18, 0xaa);
  const SockAddr client = addr(1, 4433);
  Bytes t = tokens.mint(client, odcid, scid);
  EXPECT_TRUE(RetryTokens::isRetryToken(t));
  EXPECT_LE(t.size(), RetryTokens::kMaxLength);

  auto ok = tokens.validate(t, client, scid);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(*ok, odcid);

  Bytes otherScid = scid;
  otherScid[17] ^= 1;
  Bytes flipped = t;
  flipped[5] ^= 0x40;  // the minting time
  Bytes odcidEdit = t;
  odcidEdit[11] ^= 1;
  Bytes truncated(t.begin(), t.end() - 1);
  struct Case {
    const char* what;
    Bytes token;
    SockAddr from;
    Bytes dcid;
  };
  const Case refused[] = {
      {"other address", t, addr(2, 4433), scid},
      {"other port", t, addr(1, 4434), scid},
      {"other connection ID", t, client, otherScid},
      {"altered time", flipped, client, scid},
      {"altered odcid", odcidEdit, client, scid},
      {"truncated", truncated, client, scid},
      {"empty", {}, client, scid},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    auto r = tokens.validate(c.token, c.from, c.dcid);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), errs::invalidToken());
  }

  // Another server's key never validates.
  RetryTokens other(clock);
  EXPECT_EQ(other.validate(t, client, scid).error(), errs::invalidToken());

  clock.advance(kRetryTokenLifetime);
  EXPECT_TRUE(tokens.validate(t, client, scid));
  clock.advance(std::chrono::milliseconds(1));
  auto late = tokens.validate(t, client, scid);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), errs::expiredToken());
  EXPECT_EQ(late.error().text(), "expired retry token");
}

}  // namespace
}  // namespace marlevo::quic
