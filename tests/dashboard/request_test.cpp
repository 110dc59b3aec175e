// What the dashboard reads from a browser: the login form, the media type
// and the session cookie.
#include <gtest/gtest.h>

#include "dashboard/assets.hpp"
#include "dashboard/request.hpp"

namespace marlevo::dashboard {
namespace {

TEST(Form, ParsesLikeABrowserSendsIt) {
  struct Case {
    std::string body;
    std::optional<FormFields> want;
  };
  const std::vector<Case> cases = {
      {"token=abc", FormFields{{"token", "abc"}}},
      {"token=a%2Bb+c", FormFields{{"token", "a+b c"}}},
      {"token=&x", FormFields{{"token", ""}, {"x", ""}}},
      {"&&token=1&", FormFields{{"token", "1"}}},
      {"token=1&token=2", FormFields{{"token", "1"}, {"token", "2"}}},
      {"", FormFields{}},
      {"t%6Fken=1", FormFields{{"token", "1"}}},
      {"token=1;x=2", std::nullopt},
      {"token=%zz", std::nullopt},
      {"token=%4", std::nullopt},
      {"token=%", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = parseForm(c.body);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST(Cookie, FindsEveryValueOfTheName) {
  const std::string name = "__Secure-marlevo_dashboard_0123456789ab";
  struct Case {
    std::vector<std::string_view> headers;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{"__Secure-marlevo_dashboard_0123456789ab=abc"}, {"abc"}},
      {{"a=1; __Secure-marlevo_dashboard_0123456789ab=abc; b=2"}, {"abc"}},
      {{"__Secure-marlevo_dashboard_0123456789ab=\"abc\""}, {"abc"}},
      {{"__Secure-marlevo_dashboard_0123456789ab=a", "__Secure-marlevo_dashboard_0123456789ab=b"}, {"a", "b"}},
      {{"__Secure-marlevo_dashboard_0123456789ab=a\\b"}, {}},
      {{"__Secure-marlevo_dashboard_000000000000=abc"}, {}},
      {{"__secure-marlevo_dashboard_0123456789ab=abc"}, {}},
      {{""}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.empty() ? "" : std::string(c.headers[0]));
    EXPECT_EQ(cookieValues(c.headers, name), c.want);
  }
}

TEST(LoginPage, CarriesTheEscapedMessage) {
  auto plain = renderLogin("");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->find("role=\"alert\""), std::string::npos);
  EXPECT_NE(plain->find("Мониторинг сервера"), std::string::npos);
  EXPECT_NE(plain->find("name=\"token\""), std::string::npos);
  auto shown = renderLogin("<b>&\"");
  ASSERT_TRUE(shown);
  EXPECT_NE(shown->find("&lt;b&gt;&amp;&#34;"), std::string::npos);
  EXPECT_FALSE(asset("secret.txt"));
  EXPECT_EQ(asset("secret.txt").error().text(), "open secret.txt: file does not exist");
}

}  // namespace
}  // namespace marlevo::dashboard
