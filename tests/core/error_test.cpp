#include "core/error.hpp"

#include <gtest/gtest.h>

namespace marlevo {
namespace {

MARLEVO_SENTINEL(errTestSentinel, "session policy rejected")

TEST(Error, WrappingKeepsTextRuleAndIdentity) {
  Error s = errTestSentinel();
  Error w = wrap(s, "invalid peer token");
  EXPECT_EQ(w.text(), "session policy rejected: invalid peer token");
  EXPECT_TRUE(is(w, s));
  Error p = wrapPrefix("invalid config", w);
  EXPECT_EQ(p.text(), "invalid config: session policy rejected: invalid peer token");
  EXPECT_TRUE(is(p, s));
  EXPECT_FALSE(is(s, w));
  // Same text, different identity.
  EXPECT_FALSE(is(Error::make("session policy rejected"), s));
}

TEST(Error, JoinMatchesBothCauses) {
  Error a = Error::make("a"), b = Error::make("b");
  Error j = join(a, b);
  EXPECT_EQ(j.text(), "a: b");
  EXPECT_TRUE(is(j, a));
  EXPECT_TRUE(is(j, b));
}

TEST(Error, SystemCodeAndPayloadThroughChain) {
  Error sys = Error::fromErrno(ENOENT, "open /x");
  EXPECT_EQ(sys.text(), "open /x: No such file or directory");
  Error w = wrap(sys, "reading profile");
  EXPECT_EQ(systemCode(w), std::errc::no_such_file_or_directory);
  struct HTTPStatus { int code; };
  Error p = Error::withPayload("refused", HTTPStatus{403});
  Error pw = wrapPrefix("dial", p);
  ASSERT_NE(as<HTTPStatus>(pw), nullptr);
  EXPECT_EQ(as<HTTPStatus>(pw)->code, 403);
  EXPECT_EQ(as<int>(pw), nullptr);
}

}  // namespace
}  // namespace marlevo
