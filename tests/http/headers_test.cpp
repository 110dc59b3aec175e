// Header lists and request targets.
#include <gtest/gtest.h>

#include "http/http.hpp"

namespace marlevo::http {
namespace {

TEST(Headers, NamesIgnoreCaseAndKeepEveryValue) {
  Headers h;
  h.add("Authorization", "Bearer a");
  h.add("authorization", "Bearer b");
  h.add("X-Other", "1");
  EXPECT_EQ(h.count("AUTHORIZATION"), 2u);
  EXPECT_EQ(h.values("Authorization"), (std::vector<std::string_view>{"Bearer a", "Bearer b"}));
  EXPECT_EQ(h.value("authorization"), "Bearer a");
  EXPECT_EQ(h.value("missing"), "");
  EXPECT_FALSE(h.get("missing"));
  h.set("AUTHORIZATION", "Bearer c");
  EXPECT_EQ(h.values("authorization"), std::vector<std::string_view>{"Bearer c"});
  EXPECT_EQ(h.size(), 2u);
  h.remove("x-other");
  EXPECT_FALSE(h.has("X-Other"));
  // An empty value is a value.
  h.add("X-Empty", "");
  EXPECT_EQ(h.count("x-empty"), 1u);
  EXPECT_EQ(h.get("x-empty"), std::optional<std::string_view>(""));
}

TEST(Target, SplitsPathAndQueryAsSent) {
  struct Case {
    std::string_view target, path, query;
    bool hasQuery;
  };
  const Case cases[] = {
      {"/v1/stream", "/v1/stream", "", false},
      {"/v1/stream?", "/v1/stream", "", true},
      {"/a%2Fb?x=1&y", "/a%2Fb", "x=1&y", true},
      {"/a#frag", "/a", "", false},
      {"https://host:8443/p?q", "/p", "q", true},
      {"https://host", "", "", false},
      {"*", "*", "", false},
      {"host:443", "", "", false},
      {"", "", "", false},
      {"://x/y", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target));
    TargetParts p = splitTarget(c.target);
    EXPECT_EQ(p.path, c.path);
    EXPECT_EQ(p.query, c.query);
    EXPECT_EQ(p.hasQuery, c.hasQuery);
  }
}

TEST(Method, TokensOnly) {
  EXPECT_TRUE(validMethod("POST"));
  EXPECT_TRUE(validMethod("M-SEARCH"));
  EXPECT_FALSE(validMethod(""));
  EXPECT_FALSE(validMethod("GE T"));
  EXPECT_FALSE(validMethod("GET\r"));
}

TEST(Headers, MediaTypeOfAContentType) {
  EXPECT_EQ(mediaType("application/x-www-form-urlencoded"), "application/x-www-form-urlencoded");
  EXPECT_EQ(mediaType("Application/X-WWW-Form-URLEncoded; charset=UTF-8"), "application/x-www-form-urlencoded");
  EXPECT_EQ(mediaType("application/x-www-form-urlencoded;charset=\"utf-8\";"), "application/x-www-form-urlencoded");
  EXPECT_EQ(mediaType("application/json"), "application/json");
  EXPECT_EQ(mediaType("application"), std::nullopt);
  EXPECT_EQ(mediaType("application/x-www-form-urlencoded; charset"), std::nullopt);
  EXPECT_EQ(mediaType("application/x-www-form-urlencoded; charset=\"utf-8"), std::nullopt);
  EXPECT_EQ(mediaType("a b/c"), std::nullopt);
  EXPECT_EQ(mediaType(""), std::nullopt);
}

}  // namespace
}  // namespace marlevo::http
