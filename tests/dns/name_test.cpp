// Names in text form: what parses, what is refused with which text, and that
// the text form escapes every byte that could change a name's meaning.
#include <gtest/gtest.h>

#include "dns/dns.hpp"
#include "fixtures.hpp"

namespace marlevo::dns {
namespace {

using testing::N;
using testing::Wire;

TEST(Name, ParsesTextIntoWireForm) {
  struct Case {
    std::string_view text;
    Bytes wire;
    std::string_view back;  // text() of the result
  };
  const Case cases[] = {
      {".", {0}, "."},
      {"com", Wire().name("com").b, "com"},
      {"www.Example.COM", Wire().name("www.Example.COM").b, "www.Example.COM"},
      {"www.example.com.", Wire().name("www.example.com").b, "www.example.com"},
      {"a\\.b.c", Wire().label("a.b").name("c").b, "a\\.b.c"},
      {"a\\\\b", Wire().name("a\\b").b, "a\\\\b"},
      {"\\065\\000z", Bytes{3, 'A', 0, 'z', 0}, "A\\000z"},
      {"sp\\ ace", Wire().name("sp ace").b, "sp\\032ace"},
      {"\\255", Bytes{1, 255, 0}, "\\255"},
      {std::string_view("xn--80ak6aa92e.xn--p1ai"), Wire().name("xn--80ak6aa92e.xn--p1ai").b,
       "xn--80ak6aa92e.xn--p1ai"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto n = Name::parse(c.text);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(Bytes(n->wire().begin(), n->wire().end()), c.wire);
    EXPECT_EQ(n->text(), c.back);
    auto again = Name::parse(n->text());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *n);
  }
}

TEST(Name, RefusesBadText) {
  const std::string label63(63, 'a'), label64(64, 'a');
  // Three labels of 63 and one of 61: 3*64 + 62 + 1 = 255 wire bytes, the most there is.
  const std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  const std::string tooLong = longest + "c";
  struct Case {
    std::string text;
    std::string_view error;
  };
  const Case cases[] = {
      {"", "invalid DNS name: empty name"},
      {"..", "invalid DNS name: empty label"},
      {".com", "invalid DNS name: empty label"},
      {"a..b", "invalid DNS name: empty label"},
      {"com..", "invalid DNS name: empty label"},
      {label64, "invalid DNS name: label too long"},
      {label64 + ".com", "invalid DNS name: label too long"},
      {tooLong, "invalid DNS name: name too long"},
      {"a\\", "invalid DNS name: bad escape"},
      {"a\\25", "invalid DNS name: bad escape"},
      {"a\\2x5", "invalid DNS name: bad escape"},
      {"a\\256", "invalid DNS name: bad escape"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto n = Name::parse(c.text);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().text(), c.error);
    EXPECT_TRUE(is(n.error(), errs::invalidName()));
  }
  auto n = Name::parse(longest);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(n->wire().size(), kMaxName);
  EXPECT_EQ(n->labelCount(), 4u);
}

TEST(Name, TextOfTheWorstNameFitsTheDeclaredMaximum) {
  // Four labels holding 250 bytes, every one of them escaped.
  std::string text;
  for (int l = 0; l < 4; ++l) {
    if (l) text += '.';
    for (int i = 0; i < (l < 2 ? 63 : 62); ++i) text += "\\000";
  }
  Name n = N(text);
  EXPECT_EQ(n.wire().size(), kMaxName);
  EXPECT_EQ(n.text().size(), kMaxNameText);
  Name::TextBuffer buf;
  EXPECT_EQ(n.textInto(buf), text);
}

TEST(Name, CaseFoldsOnlyASCIILetters) {
  EXPECT_TRUE(N("WWW.Example.com").equalFold(N("www.example.COM")));
  EXPECT_FALSE(N("www.example.com") == N("WWW.example.com"));
  EXPECT_FALSE(N("www.example.com").equalFold(N("www.example.co")));
  EXPECT_FALSE(N("ab.c").equalFold(N("a.bc")));  // same bytes but for a length byte
  // '[' (0x5B) and '{' (0x7B) differ by 0x20 like a letter pair, but are not letters.
  EXPECT_FALSE(N("[").equalFold(N("{")));
  EXPECT_EQ(N("MiXeD.\\200Ab").lower(), N("mixed.\\200ab"));
  EXPECT_TRUE(Name().isRoot());
  EXPECT_EQ(Name().labelCount(), 0u);
}

}  // namespace
}  // namespace marlevo::dns
