// The issuance handlers against a real issuer: what each route accepts,
// what it answers, and what it records.
#include "api/issuance.hpp"

#include "fixture.hpp"
#include "issuance/errors.hpp"
#include "issuance/record.hpp"
#include "tls/crypto.hpp"

namespace marlevo::api::testing {
namespace {

using config::testing::uuid;

// A distinct valid 43-character token per n (n < 64).
std::string token43(unsigned n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string t(42, 'A');
  t[0] = kAlphabet[n % 64];
  t.push_back('A');
  return t;
}

std::pair<std::string, std::string> bearer(const std::string& token) { return {"Authorization", "Bearer " + token}; }

std::string inHours(int hours) {
  return formatRFC3339(std::chrono::system_clock::now() + std::chrono::hours(hours));
}

void expectBundle(const Answer& a, int status) {
  EXPECT_EQ(a.status, status) << a.body;
  EXPECT_EQ(a.headers.value("Content-Type"), "application/json");
  EXPECT_EQ(a.headers.value("Cache-Control"), "no-store");
  EXPECT_TRUE(issuance::ValidIssuedID(a.headers.value(kPeerIDHeader))) << a.headers.value(kPeerIDHeader);
  auto v = json::parse(a.body);
  ASSERT_TRUE(v) << a.body;
  EXPECT_EQ(v->as_object().at("format").as_string(), "marlevo-client-v1");
}

void expectError(const Answer& a, int status, const std::string& code) {
  EXPECT_EQ(a.status, status) << a.body;
  EXPECT_EQ(a.code(), code) << a.body;
  EXPECT_EQ(a.headers.value("Content-Type"), "application/json");
  EXPECT_EQ(a.headers.value("Cache-Control"), "no-store");
  EXPECT_TRUE(a.body.ends_with("}\n")) << a.body;
  EXPECT_FALSE(a.headers.has(kPeerIDHeader));
}

class LocalSocket : public ::testing::Test {
 protected:
  IssuingExit exit;
  http::HandlerPtr handler = issuanceHandler(false, exit.live, exit.diagnostics.get(), exit.worker());
  Answer post(std::vector<std::pair<std::string, std::string>> headers, std::string body = "",
              std::string target = "/v1/peers") {
    return run(handler, {.target = target, .headers = std::move(headers), .body = std::move(body), .tls = false});
  }
  Answer del(const std::string& id) { return run(handler, {.method = "DELETE", .target = "/v1/peers/" + id, .tls = false}); }
};

TEST_F(LocalSocket, IssuesOnceAndRepeatsTheSameBundle) {
  Answer first = post({bearer(token43(1))});
  expectBundle(first, 200);
  Answer again = post({bearer(token43(1))});
  expectBundle(again, 200);
  EXPECT_EQ(again.headers.value(kPeerIDHeader), first.headers.value(kPeerIDHeader));
  EXPECT_EQ(again.body, first.body);
  auto created = exit.events("issued_peer_created");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].reason, "subscription");
  // A declared empty body, and a future expiry, are fine.
  expectBundle(post({bearer(token43(2)), {"Content-Length", "0"}, {kExpiresHeader.data(), inHours(2)}}), 200);
}

TEST_F(LocalSocket, RefusesMalformedRequests) {
  struct Case {
    const char* name;
    Call call;
    int status;
    std::string code;
  };
  const std::string t = token43(3);
  const std::vector<Case> cases = {
      {"a one-byte body", {.target = "/v1/peers", .headers = {bearer(t)}, .body = "x"}, 400, "empty_body_required"},
      {"a declared length", {.target = "/v1/peers", .headers = {bearer(t), {"Content-Length", "1"}}}, 400,
       "empty_body_required"},
      {"a query", {.target = "/v1/peers?x=1", .headers = {bearer(t)}}, 404, "not_found"},
      {"an empty query", {.target = "/v1/peers?", .headers = {bearer(t)}}, 404, "not_found"},
      {"a fragment", {.target = "/v1/peers#x", .headers = {bearer(t)}}, 404, "not_found"},
      {"another path", {.target = "/v1/peer", .headers = {bearer(t)}}, 404, "not_found"},
      {"a record path by POST", {.target = "/v1/peers/" + std::string(64, 'a'), .headers = {bearer(t)}}, 404,
       "not_found"},
      {"GET", {.method = "GET", .target = "/v1/peers", .headers = {bearer(t)}}, 405, "method"},
      {"no Authorization", {.target = "/v1/peers"}, 400, "request"},
      {"two Authorization fields", {.target = "/v1/peers", .headers = {bearer(t), bearer(t)}}, 400, "request"},
      {"Basic", {.target = "/v1/peers", .headers = {{"Authorization", "Basic " + t}}}, 400, "request"},
      {"a 42-character token", {.target = "/v1/peers", .headers = {bearer(t.substr(1))}}, 400, "request"},
      {"a UUID token", {.target = "/v1/peers", .headers = {bearer(uuid(1))}}, 400, "request"},
      {"an expiry that does not parse", {.target = "/v1/peers", .headers = {bearer(t), {kExpiresHeader.data(), "soon"}}},
       400, "expiry"},
      {"the zero time", {.target = "/v1/peers", .headers = {bearer(t), {kExpiresHeader.data(), "0001-01-01T00:00:00Z"}}},
       400, "expiry"},
      {"two expiries",
       {.target = "/v1/peers", .headers = {bearer(t), {kExpiresHeader.data(), inHours(1)}, {kExpiresHeader.data(), inHours(2)}}},
       400, "expiry"},
      {"an expiry in the past", {.target = "/v1/peers", .headers = {bearer(t), {kExpiresHeader.data(), inHours(-1)}}},
       400, "request"},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    c.call.tls = false;
    Answer a = run(handler, c.call);
    expectError(a, c.status, c.code);
    EXPECT_EQ(a.headers.value("Allow"), c.status == 405 ? "POST" : "");
  }
  EXPECT_TRUE(exit.events("issued_peer_created").empty());
}

TEST_F(LocalSocket, RevokesByRecordID) {
  Answer issued = post({bearer(token43(4))});
  ASSERT_EQ(issued.status, 200);
  const std::string id(issued.headers.value(kPeerIDHeader));

  std::string upper = id;
  for (char& ch : upper) ch = char(std::toupper(ch));
  expectError(del(upper), 404, "not_found");
  expectError(del(id.substr(1)), 404, "not_found");
  expectError(del(std::string(64, '0')), 404, "not_found");  // no such record
  EXPECT_TRUE(exit.events("issued_peer_revoked").empty());

  Answer gone = del(id);
  EXPECT_EQ(gone.status, 204);
  EXPECT_TRUE(gone.body.empty());
  EXPECT_EQ(del(id).status, 204);  // a revoked record stays revoked
  EXPECT_EQ(exit.events("issued_peer_revoked").size(), 2u);
  // Its token names a retired credential now.
  expectError(post({bearer(token43(4))}), 410, "retired");
  // The same token with other parameters is a conflict.
  ASSERT_EQ(post({bearer(token43(5))}).status, 200);
  expectError(post({bearer(token43(5)), {kExpiresHeader.data(), inHours(3)}}), 409, "conflict");
}

class PublicEnrollment : public ::testing::Test {
 protected:
  IssuingExit exit;  // two enrollments
  http::HandlerPtr handler = issuanceHandler(true, exit.live, exit.diagnostics.get(), exit.worker());
  Answer enroll(const std::string& token, std::vector<std::pair<std::string, std::string>> more = {}) {
    more.push_back(bearer(token));
    return run(handler, {.target = "/v1/enroll", .headers = std::move(more)});
  }
};

TEST_F(PublicEnrollment, WithinTheQuota) {
  Answer first = enroll(token43(1));
  expectBundle(first, 200);
  Answer again = enroll(token43(1));
  expectBundle(again, 200);
  EXPECT_EQ(again.headers.value(kPeerIDHeader), first.headers.value(kPeerIDHeader));
  expectBundle(enroll(token43(2)), 200);

  Answer over = enroll(token43(3));
  expectError(over, 429, "quota");
  EXPECT_EQ(over.headers.value("Retry-After"), "3600");
  auto created = exit.events("issued_peer_created");
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[0].reason, "installation");
  auto rejected = exit.events("admission_rejected");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].transport, "enrollment");
  EXPECT_EQ(rejected[0].reason, "issuance_quota");
}

TEST_F(PublicEnrollment, RefusesWhatTheSocketAllows) {
  expectError(enroll(token43(1), {{kExpiresHeader.data(), inHours(2)}}), 400, "expiry");
  expectError(run(handler, {.target = "/v1/enroll", .headers = {bearer(token43(1))}, .tls = false}), 404, "not_found");
  expectError(run(handler, {.target = "/v1/enroll?a", .headers = {bearer(token43(1))}}), 404, "not_found");
  expectError(run(handler, {.target = "/v1/peers", .headers = {bearer(token43(1))}}), 404, "not_found");
  expectError(run(handler, {.method = "DELETE", .target = "/v1/peers/" + std::string(64, 'a')}), 404, "not_found");
  expectError(run(handler, {.target = "/v1/enroll", .headers = {bearer(token43(1))}, .remote = "@"}), 400, "request");
  EXPECT_TRUE(exit.events("issued_peer_created").empty());
}

class Management : public ::testing::Test {
 protected:
  const std::string secret = std::string(63, 'Q') + "A";
  IssuingExit exit;
  http::HandlerPtr handler =
      adminPeersHandler(tls::sha256(secret), exit.live, exit.diagnostics.get(), exit.worker());
  Call call(std::string body, std::string type = "application/json") {
    return {.target = "/v1/admin/peers",
            .headers = {bearer(secret), {"Content-Type", std::move(type)}},
            .body = std::move(body)};
  }
  static std::string tokenBody(const std::string& token) { return R"({"token":")" + token + "\"}"; }
};

TEST_F(Management, IssuesUUIDCredentials) {
  Answer created = run(handler, call(tokenBody(uuid(7))));
  expectBundle(created, 201);
  Answer again = run(handler, call(tokenBody(uuid(7)), "Application/JSON; charset=utf-8"));
  expectBundle(again, 200);
  EXPECT_EQ(again.headers.value(kPeerIDHeader), created.headers.value(kPeerIDHeader));
  auto events = exit.events("issued_peer_created");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].reason, "management");
}

TEST_F(Management, RefusesBeforeIssuing) {
  struct Case {
    const char* name;
    Call call;
    int status;
    std::string code;
  };
  auto with = [&](auto change) {
    Call c = call(tokenBody(uuid(8)));
    change(c);
    return c;
  };
  const std::vector<Case> cases = {
      {"a wrong bearer", with([](Call& c) { c.headers[0].second.back() = 'B'; }), 401, "unauthorized"},
      {"no bearer", with([](Call& c) { c.headers.erase(c.headers.begin()); }), 401, "unauthorized"},
      {"two bearers", with([&](Call& c) { c.headers.push_back(bearer(secret)); }), 401, "unauthorized"},
      {"without TLS", with([](Call& c) { c.tls = false; }), 404, "not_found"},
      {"a query", with([](Call& c) { c.target += "?x"; }), 404, "not_found"},
      {"GET", with([](Call& c) { c.method = "GET"; }), 405, "method"},
      {"text/plain", with([](Call& c) { c.headers[1].second = "text/plain"; }), 415, "json_required"},
      {"no Content-Type", with([](Call& c) { c.headers.pop_back(); }), 415, "json_required"},
      {"two Content-Types", with([](Call& c) { c.headers.push_back(c.headers[1]); }), 415, "json_required"},
      {"a 2000-byte body", with([](Call& c) { c.body = R"({"token":")" + std::string(1986, 'x') + "\"}"; }), 413,
       "body_too_large"},
      {"a second member", with([](Call& c) { c.body = R"({"token":"x","note":"y"})"; }), 400, "request"},
      {"not JSON", with([](Call& c) { c.body = "token=x"; }), 400, "request"},
      {"a token that is no UUID", with([](Call& c) { c.body = tokenBody("not-a-uuid"); }), 400, "request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = run(handler, c.call);
    expectError(a, c.status, c.code);
    EXPECT_EQ(a.headers.value("WWW-Authenticate"), c.status == 401 ? R"(Bearer realm="marlevo-management")" : "");
  }
  EXPECT_TRUE(exit.events("issued_peer_created").empty());
  auto rejected = exit.events("admission_rejected");
  ASSERT_EQ(rejected.size(), 1u);  // the first of a kind at once, the rest counted
  EXPECT_EQ(rejected[0].transport, "management");
  EXPECT_EQ(rejected[0].reason, "management_authentication");
}

TEST(IssuanceRoutes, ExactPathsToTheirHandlersOnly) {
  auto answering = [](int status) {
    return http::handlerFunc([status](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
      w.writeHeader(status);
      co_return;
    });
  };
  auto enroll = answering(201), admin = answering(202), site = answering(404);
  struct Case {
    std::string target;
    int both, enrollOnly, adminOnly;
  };
  const std::vector<Case> cases = {
      {"/v1/enroll", 201, 201, 404},
      {"/v1/enroll?x", 201, 201, 404},  // the handler refuses the query itself
      {"/v1/admin/peers", 202, 404, 202},
      {"/v1/enroll/", 404, 404, 404},
      {"/v1/%65nroll", 404, 404, 404},
      {"/V1/enroll", 404, 404, 404},
      {"/v1/stream", 404, 404, 404},
      {"/", 404, 404, 404},
  };
  auto both = withIssuanceRoutes(enroll, admin, site);
  auto enrollOnly = withIssuanceRoutes(enroll, nullptr, site);
  auto adminOnly = withIssuanceRoutes(nullptr, admin, site);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(run(both, {.target = c.target}).status, c.both);
    EXPECT_EQ(run(enrollOnly, {.target = c.target}).status, c.enrollOnly);
    EXPECT_EQ(run(adminOnly, {.target = c.target}).status, c.adminOnly);
  }
}

TEST(IssuanceFailures, MappingTable) {
  namespace ie = issuance::errs;
  struct Case {
    Error err;
    int status;
    std::string code, retry;
  };
  const std::vector<Case> cases = {
      {ie::invalidRequest(), 400, "request", ""},
      {ie::recordMissing(), 404, "not_found", ""},
      {ie::conflict(), 409, "conflict", ""},
      {ie::retired(), 410, "retired", ""},
      {Error::wrapping("public issuance quota reached: x", {ie::quotaReached()}), 429, "quota", "3600"},
      {ie::capacityExhausted(), 503, "unavailable", "60"},
      {Error::fromErrno(EIO, "write issued-peers.json"), 503, "unavailable", "60"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.text());
    FailureAnswer a = failureAnswer(c.err);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.code, c.code);
    EXPECT_EQ(a.retryAfter, c.retry);
  }
}

TEST(JSONMediaType, TypeAndParameters) {
  struct Case {
    std::string value;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"application/json", true},
      {"APPLICATION/Json", true},
      {" application/json ", true},
      {"application/json; charset=utf-8", true},
      {"application/json;charset=\"utf-8\"", true},
      {"application/json;", true},
      {"application/json; a=b; c=\"d;e\"", true},
      {"application/json; charset", false},
      {"application/json; =x", false},
      {"application/json; a=b c", false},
      {"application/json; a=\"b", false},
      {"application/json;; a=b", false},
      {"application/jsonx", false},
      {"application/json+x", false},
      {"text/json", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(jsonMediaType(c.value), c.ok) << c.value;
}

}  // namespace
}  // namespace marlevo::api::testing
