// Tokens, origins, the version and lease headers, and the meaning of each
// refused status: the pure rules of the carrier.
#include <gtest/gtest.h>

#include "core/async.hpp"
#include "carrier/admission.hpp"
#include "carrier/errors.hpp"
#include "carrier/protocol.hpp"
#include "carrier/token.hpp"

namespace marlevo::carrier {
namespace {

using namespace std::chrono_literals;

TEST(Token, NewTokensAreUrlSafeAndValid) {
  for (int i = 0; i < 50; ++i) {
    auto t = NewToken();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->size(), 43u);
    EXPECT_EQ(t->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_TRUE(ValidToken(*t));
  }
}

TEST(Token, Forms) {
  std::string good = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  std::string spare = good;
  spare.back() = 'B';  // the last character's two spare bits are not zero
  struct Case {
    std::string token;
    bool valid;
  };
  const Case cases[] = {
      {good, true},
      {spare, false},
      {good.substr(0, 42) + "=", false},
      {good.substr(0, 42), false},
      {good + "A", false},
      {good.substr(0, 42) + "+", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"0f8fad5b-d9cb-469f-8165-70867728950e", true},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", false},
      {"0f8fad5b-d9cb-369f-a165-70867728950e", false},  // version 3
      {"0f8fad5b-d9cb-469f-c165-70867728950e", false},  // variant c
      {"0f8fad5bd9cb469fa16570867728950e", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidToken(c.token), c.valid) << c.token;
}

TEST(Origin, AcceptsOnlyABareHTTPSOrigin) {
  struct Case {
    std::string origin;
    bool ok;
    std::string host, port, authority;
  };
  const Case cases[] = {
      {"https://exit.example", true, "exit.example", "443", "exit.example"},
      {"https://exit.example:8443/", true, "exit.example", "8443", "exit.example:8443"},
      {"HTTPS://exit.example", true, "exit.example", "443", "exit.example"},
      {"https://[2001:db8::1]:8443", true, "2001:db8::1", "8443", "[2001:db8::1]:8443"},
      {"https://192.0.2.1", true, "192.0.2.1", "443", "192.0.2.1"},
      {"http://exit.example", false, "", "", ""},
      {"https://exit.example/v1", false, "", "", ""},
      {"https://exit.example/?", false, "", "", ""},
      {"https://exit.example?a=b", false, "", "", ""},
      {"https://exit.example/#", false, "", "", ""},
      {"https://exit.example#x", false, "", "", ""},
      {"https://user@exit.example", false, "", "", ""},
      {"https://@exit.example", false, "", "", ""},
      {"https://", false, "", "", ""},
      {"https://:443", false, "", "", ""},
      {"exit.example:443", false, "", "", ""},
      {"", false, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    auto o = parseOrigin(c.origin);
    ASSERT_EQ(o.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(o.error().text(), "session policy rejected: expected an HTTPS origin");
      EXPECT_TRUE(is(o.error(), ErrPolicyRejected()));
      continue;
    }
    EXPECT_EQ(o->host, c.host);
    EXPECT_EQ(o->port, c.port);
    EXPECT_EQ(o->authority, c.authority);
  }
}

TEST(Version, MatchesTheLeaseMode) {
  auto with = [](std::initializer_list<std::string_view> values) {
    http::Headers h;
    for (auto v : values) h.add("X-Marlevo-Version", v);
    return h;
  };
  EXPECT_TRUE(VersionMatches(with({}), false));
  EXPECT_FALSE(VersionMatches(with({"2"}), false));
  EXPECT_FALSE(VersionMatches(with({""}), false));
  EXPECT_TRUE(VersionMatches(with({"2"}), true));
  EXPECT_FALSE(VersionMatches(with({}), true));
  EXPECT_FALSE(VersionMatches(with({"2", "2"}), true));
  EXPECT_FALSE(VersionMatches(with({"02"}), true));
  EXPECT_FALSE(VersionMatches(with({"2 "}), true));
  http::Headers lower;
  lower.add("x-marlevo-version", "2");
  EXPECT_TRUE(VersionMatches(lower, true));
}

TEST(Lease, HeaderRules) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> fields;
    bool ok;
  };
  auto base = [](std::string addr, std::string gw) {
    return std::vector<std::pair<std::string, std::string>>{
        {"X-Marlevo-Version", "2"}, {"X-Marlevo-Address", addr}, {"X-Marlevo-Gateway", gw}};
  };
  auto plus = [](std::vector<std::pair<std::string, std::string>> f, std::string n, std::string v) {
    f.emplace_back(n, v);
    return f;
  };
  const Case cases[] = {
      {"private addresses", base("10.77.0.2", "10.77.0.1"), true},
      {"public addresses", base("198.51.100.7", "198.51.100.1"), true},
      {"no gateway", {{"X-Marlevo-Version", "2"}, {"X-Marlevo-Address", "10.77.0.2"}}, false},
      {"address twice", plus(base("10.77.0.2", "10.77.0.1"), "X-Marlevo-Address", "10.77.0.3"), false},
      {"same address twice", base("10.77.0.2", "10.77.0.2"), false},
      {"no version", {{"X-Marlevo-Address", "10.77.0.2"}, {"X-Marlevo-Gateway", "10.77.0.1"}}, false},
      {"version twice", plus(base("10.77.0.2", "10.77.0.1"), "X-Marlevo-Version", "2"), false},
      {"loopback", base("127.0.0.2", "10.77.0.1"), false},
      {"link-local", base("169.254.1.1", "10.77.0.1"), false},
      {"multicast", base("10.77.0.2", "224.0.0.1"), false},
      {"broadcast", base("255.255.255.255", "10.77.0.1"), false},
      {"unspecified", base("0.0.0.0", "10.77.0.1"), false},
      {"IPv6", base("2001:db8::2", "2001:db8::1"), false},
      {"IPv4-mapped", base("::ffff:10.77.0.2", "10.77.0.1"), false},
      {"not an address", base("10.77.0", "10.77.0.1"), false},
      {"leading zero", base("10.77.0.02", "10.77.0.1"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Headers h;
    for (auto& [n, v] : c.fields) h.add(n, v);
    auto l = ReadAddressLease(h);
    ASSERT_EQ(l.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(l->address.toString(), c.fields[1].second);
      EXPECT_EQ(l->gateway.toString(), c.fields[2].second);
    } else {
      EXPECT_EQ(l.error().text(), "session policy rejected: invalid v2 address lease");
      EXPECT_TRUE(is(l.error(), ErrPolicyRejected()));
    }
  }
}

TEST(Lease, AssignmentHeadersOnlyWithAnAssignment) {
  http::Headers none;
  SetAssignmentHeaders(none, Context::background());
  EXPECT_TRUE(none.empty());
  http::Headers h;
  SetAssignmentHeaders(h, Context::background().withValue(AddressLease{IPAddr::v4(10, 77, 0, 9), IPAddr::v4(10, 77, 0, 1)}));
  EXPECT_EQ(h.value("X-Marlevo-Version"), "2");
  EXPECT_EQ(h.value("X-Marlevo-Address"), "10.77.0.9");
  EXPECT_EQ(h.value("X-Marlevo-Gateway"), "10.77.0.1");
  auto back = ReadAddressLease(h);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->address, IPAddr::v4(10, 77, 0, 9));
}

TEST(Status, MeaningOfEachRefusal) {
  struct Case {
    int status;
    std::string text;
    const Error* cause;
    bool policy;
  };
  const Case cases[] = {
      {409, "exit temporarily unavailable (HTTP 409)", &errs::exitUnavailable(), false},
      {429, "exit temporarily unavailable (HTTP 429)", &errs::exitUnavailable(), false},
      {500, "exit temporarily unavailable (HTTP 500)", &errs::exitUnavailable(), false},
      {503, "exit temporarily unavailable (HTTP 503)", &errs::exitUnavailable(), false},
      {401, "session policy rejected: admission denied (HTTP 401)", &errs::admissionDenied(), true},
      {403, "session policy rejected: admission denied (HTTP 403)", &errs::admissionDenied(), true},
      {404, "session policy rejected: admission denied (HTTP 404)", &errs::admissionDenied(), true},
      {200, "session policy rejected: incompatible tunnel response (HTTP 200)", &errs::incompatibleResponse(), true},
      {302, "session policy rejected: incompatible tunnel response (HTTP 302)", &errs::incompatibleResponse(), true},
      {400, "session policy rejected: incompatible tunnel response (HTTP 400)", &errs::incompatibleResponse(), true},
      {499, "session policy rejected: incompatible tunnel response (HTTP 499)", &errs::incompatibleResponse(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Error e = ResponseError(c.status);
    EXPECT_EQ(e.text(), c.text);
    EXPECT_TRUE(is(e, *c.cause));
    EXPECT_EQ(is(e, ErrPolicyRejected()), c.policy);
    EXPECT_EQ(responseStatus(wrap(e, "outer")), c.status);
  }
  EXPECT_FALSE(responseStatus(Error::make("other")));
}

}  // namespace
}  // namespace marlevo::carrier
