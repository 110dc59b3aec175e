#include "core/encoding.hpp"

#include <gtest/gtest.h>

#include "core/random.hpp"

namespace marlevo {
namespace {

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct Base64Case {
  Bytes raw;
  std::string std;
  std::string url;
};

TEST(Base64, KnownVectorsBothAlphabets) {
  const Base64Case cases[] = {
      {bytes(""), "", ""},
      {bytes("f"), "Zg==", "Zg"},
      {bytes("fo"), "Zm8=", "Zm8"},
      {bytes("foo"), "Zm9v", "Zm9v"},
      {bytes("foob"), "Zm9vYg==", "Zm9vYg"},
      {bytes("fooba"), "Zm9vYmE=", "Zm9vYmE"},
      {bytes("foobar"), "Zm9vYmFy", "Zm9vYmFy"},
      // The two alphabets differ only in the last two symbols.
      {{0xfb, 0xff}, "+/8=", "-_8"},
      {{0xff, 0xff, 0xff}, "////", "____"},
      {{0x00}, "AA==", "AA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.std);
    EXPECT_EQ(base64Encode(c.raw), c.std);
    EXPECT_EQ(base64URLEncode(c.raw), c.url);
    auto s = base64Decode(c.std);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(*s, c.raw);
    auto u = base64URLDecode(c.url);
    ASSERT_TRUE(u) << u.error().text();
    EXPECT_EQ(*u, c.raw);
  }
}

TEST(Base64, RandomRoundTripsOfEveryLengthRemainder) {
  for (std::size_t n = 0; n < 40; ++n) {
    auto raw = randomBytes(n);
    ASSERT_TRUE(raw);
    auto s = base64Decode(base64Encode(*raw));
    auto u = base64URLDecode(base64URLEncode(*raw));
    ASSERT_TRUE(s && u) << n;
    EXPECT_EQ(*s, *raw);
    EXPECT_EQ(*u, *raw);
  }
  // A bearer token: 32 bytes are 43 characters.
  auto raw = randomBytes(32);
  ASSERT_TRUE(raw);
  EXPECT_EQ(base64URLEncode(*raw).size(), 43u);
}

struct BadCase {
  std::string text;
  std::string err;
};

TEST(Base64, StandardRefusesAllButTheOneEncoding) {
  const BadCase cases[] = {
      {"Zg", "illegal base64 data at input byte 2"},       // padding missing
      {"Zg=", "illegal base64 data at input byte 3"},      // padding short
      {"Zm9v=", "illegal base64 data at input byte 5"},    // padding extra
      {"Zg==Zg==", "illegal base64 data at input byte 2"}, // padding inside
      {"====", "illegal base64 data at input byte 0"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zh==", "illegal base64 data at input byte 1"},     // spare bits 0001
      {"Zm9=", "illegal base64 data at input byte 2"},     // spare bits 01
      {"Zg==\n", "illegal base64 data at input byte 4"},
      {" Zg==", "illegal base64 data at input byte 0"},
      {"Zm9v\r\nYmFy", "illegal base64 data at input byte 4"},
      {"-_8=", "illegal base64 data at input byte 0"},     // URL alphabet
      {std::string("Zm\0v", 4), "illegal base64 data at input byte 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = base64Decode(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.err);
  }
}

TEST(Base64, URLRefusesPaddingSpaceSpareBitsAndLoneCharacter) {
  const BadCase cases[] = {
      {"Zg==", "illegal base64 data at input byte 2"},
      {"Zm8=", "illegal base64 data at input byte 3"},
      {"Z", "illegal base64 data at input byte 1"},
      {"Zm9vY", "illegal base64 data at input byte 5"},
      {"Zh", "illegal base64 data at input byte 1"},
      {"Zm9", "illegal base64 data at input byte 2"},
      {"+/8", "illegal base64 data at input byte 0"},  // standard alphabet
      {"Zm9v\n", "illegal base64 data at input byte 4"},
      {"Zm 9v", "illegal base64 data at input byte 2"},
      {"Zm9v\t", "illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = base64URLDecode(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.err);
  }
}

TEST(Hex, LowerCaseOutAnyCaseIn) {
  Bytes raw{0x00, 0x01, 0xab, 0xcd, 0xef, 0xff};
  EXPECT_EQ(hexEncode(raw), "0001abcdefff");
  EXPECT_EQ(hexEncode({}), "");
  for (std::string text : {"0001abcdefff", "0001ABCDEFFF", "0001AbCdEfFf"}) {
    auto r = hexDecode(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(*r, raw);
  }
  const BadCase cases[] = {
      {"abc", "encoding/hex: odd length hex string"},
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"00 1", "encoding/hex: invalid byte: U+0020 ' '"},
      {"0x00", "encoding/hex: invalid byte: U+0078 'x'"},
      {std::string("0\n"), "encoding/hex: invalid byte: U+000A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = hexDecode(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.err);
  }
}

TEST(Quote, EscapesLikeGo) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\a\b\f\v", R"("\n\r\t\a\b\f\v")"},
      {std::string("\0\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},  // valid UTF-8 stays
      {"\xff", R"("\xff")"},                              // stray byte
      {"\xc3", R"("\xc3")"},                              // cut sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                      // overlong form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},              // surrogate
      {"\xc2\x85", R"("\u0085")"},                        // C1 control
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quote(in), want);
}

TEST(Random, BelowStaysInRangeAndCoversIt) {
  EXPECT_EQ(randomBelow(1), 0u);
  int seen[6] = {};
  for (int i = 0; i < 600; ++i) {
    auto v = randomBelow(6);
    ASSERT_LT(v, 6u);
    ++seen[v];
  }
  for (int n : seen) EXPECT_GT(n, 0);
  // Just above half the range: half the raw draws are refused.
  const std::uint64_t big = (std::uint64_t(1) << 63) + 1;
  for (int i = 0; i < 100; ++i) ASSERT_LT(randomBelow(big), big);
  auto a = randomBytes(16), b = randomBytes(16);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace marlevo
