// Every route and method of the dashboard, asked by curl over HTTPS (HTTP/2
// and HTTP/1.1) against a real server, and the session rules behind them.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "core/encoding.hpp"
#include "core/files.hpp"
#include "dashboard/dashboard.hpp"
#include "http/fixture.hpp"

namespace marlevo::dashboard {
namespace {

using http::testing::PKI;
using http::testing::ServerThread;

// A management token and its digest.
const std::string kToken = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
const std::string kBase = "/0123456789abcdef0123456789abcdef/";

struct Response {
  int status = 0;
  std::string head;  // the header block, as curl wrote it
  std::string body;
  std::string curl;  // what curl printed: the status, or its complaint
  // The first value of a header, "" when absent.
  std::string header(const std::string& name) const {
    std::regex re("(^|\n)" + name + ": ([^\r\n]*)", std::regex::icase);
    std::smatch m;
    return std::regex_search(head, m, re) ? m[2].str() : "";
  }
  std::size_t count(const std::string& name) const {
    std::regex re("(^|\n)" + name + ":", std::regex::icase);
    return std::distance(std::sregex_iterator(head.begin(), head.end(), re), std::sregex_iterator());
  }
};

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

class Curl {
 public:
  explicit Curl(std::string origin) : origin_(std::move(origin)) {
    char tmpl[] = "/tmp/marlevo-dashboard-curl-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~Curl() { std::filesystem::remove_all(dir_); }

  // One request; `args` are curl options, `path` is below the origin.
  Response ask(const std::vector<std::string>& args, const std::string& path) const {
    std::string cmd = "curl -sS --max-time 10 --cacert " + shellQuote(PKI::get().caFile) + " -D " +
                      shellQuote(dir_ + "/head") + " -o " + shellQuote(dir_ + "/body") + " -w '%{http_code}'";
    for (const auto& a : args) cmd += " " + shellQuote(a);
    cmd += " " + shellQuote(origin_ + path) + " 2>&1";
    auto ran = http::testing::run(cmd);
    Response r;
    r.status = std::atoi(ran.out.c_str());
    r.curl = ran.out;
    r.head = readFile(dir_ + "/head").value_or("");
    r.body = readFile(dir_ + "/body").value_or("");
    std::filesystem::remove(dir_ + "/head");
    std::filesystem::remove(dir_ + "/body");
    return r;
  }
  // Many requests on one curl run; their statuses in order.
  std::vector<int> statuses(const std::vector<std::string>& args, const std::string& path, int times) const {
    std::string cmd = "curl -sS --max-time 60 --cacert " + shellQuote(PKI::get().caFile) + " -w '%{http_code}\\n'";
    for (const auto& a : args) cmd += " " + shellQuote(a);
    // An output option belongs to one URL.
    for (int i = 0; i < times; ++i) cmd += " -o /dev/null " + shellQuote(origin_ + path);
    auto ran = http::testing::run(cmd);
    std::vector<int> out;
    std::istringstream in(ran.out);
    for (int s; in >> s;) out.push_back(s);
    return out;
  }

 private:
  std::string origin_;
  std::string dir_;
};

class DashboardServer {
 public:
  explicit DashboardServer(bool tls = true)
      : collector_(*diag::Collector::make(nullptr, clock_)),
        dashboard_(Dashboard::make("/srv/exit/server.json", "v1", kBase, tls::sha256(kToken), collector_,
                                   hostmetrics::New(clock_), std::make_unique<hostmetrics::NodeMonitor>(hostmetrics::NodeOptions{}),
                                   clock_)),
        server_(dashboard_->wrap(http::handlerFunc([](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
                  co_await http::writeError(w, "the exit's own handler", 418);
                })),
                tls ? std::optional(http::testing::serverTLS()) : std::nullopt),
        curl_((tls ? server_.origin() : "http://127.0.0.1:" + std::to_string(server_.port()))) {}

  FakeClock clock_;
  diag::CollectorPtr collector_;
  std::shared_ptr<Dashboard> dashboard_;
  ServerThread server_;
  Curl curl_;
};

const std::vector<std::pair<std::string, std::string>> kProtection = {
    {"Cache-Control", "no-store"},
    {"Referrer-Policy", "strict-origin"},
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
     "form-action 'self'; base-uri 'none'; frame-ancestors 'none'"},
};

TEST(DashboardRoutes, EveryRouteAndMethod) {
  DashboardServer s;
  const std::string origin = "Origin: " + s.server_.origin();
  const std::string bearer = "Authorization: Bearer " + kToken;
  const std::string form = "Content-Type: application/x-www-form-urlencoded";
  const std::string good = "token=" + kToken;

  // Before the first collection the report is not there yet.
  Response early = s.curl_.ask({"-H", bearer}, kBase + "metrics");
  EXPECT_EQ(early.status, 503);
  EXPECT_EQ(early.body, "{\"error\":\"initializing\"}\n");
  EXPECT_EQ(early.header("Retry-After"), "1");
  s.dashboard_->stats().collect(s.clock_.now());

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string path;  // below the base unless it starts with "/"
    int status;
    std::string body;  // the exact body, or a part of it after "~"
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const std::vector<Case> cases = {
      {"the base without its slash", {}, kBase.substr(0, kBase.size() - 1), 303, "", {{"Location", kBase}}},
      {"the page without a session", {}, "", 303, "", {{"Location", kBase + "login"}}},
      {"the login page", {}, "login", 200, "~Мониторинг сервера", {{"Content-Type", "text/html; charset=utf-8"}}},
      {"the login page by HEAD", {"-I"}, "login", 200, "", {{"Content-Type", "text/html; charset=utf-8"}}},
      {"the login style sheet", {}, "login.css", 200, "~", {{"Content-Type", "text/css; charset=utf-8"}}},
      {"metrics without a session", {}, "metrics", 401, "{\"error\":\"unauthorized\"}\n",
       {{"Content-Type", "application/json"}}},
      {"the style sheet without a session", {}, "dashboard.css", 401, "{\"error\":\"unauthorized\"}\n", {}},
      {"the script without a session", {}, "dashboard.js", 401, "{\"error\":\"unauthorized\"}\n", {}},
      {"an unknown name", {}, "secret", 404, "{\"error\":\"not_found\"}\n", {}},
      {"logout by GET", {}, "logout", 404, "{\"error\":\"not_found\"}\n", {}},
      {"a query string", {"-H", bearer}, "metrics?x=1", 404, "{\"error\":\"not_found\"}\n", {}},
      {"a bare question mark", {}, "?", 404, "{\"error\":\"not_found\"}\n", {}},
      {"the page by bearer", {"-H", bearer}, "", 200, "~<!doctype html>", {{"Content-Type", "text/html; charset=utf-8"}}},
      {"metrics by bearer", {"-H", bearer}, "metrics", 200, "~{\"time\":\"",
       {{"Content-Type", "application/json; charset=utf-8"}}},
      {"metrics by HEAD", {"-I", "-H", bearer}, "metrics", 200, "", {{"Content-Type", "application/json; charset=utf-8"}}},
      {"the style sheet by bearer", {"-H", bearer}, "dashboard.css", 200, "~", {{"Content-Type", "text/css; charset=utf-8"}}},
      {"the script by bearer", {"-H", bearer}, "dashboard.js", 200, "~",
       {{"Content-Type", "text/javascript; charset=utf-8"}}},
      {"a wrong bearer", {"-H", "Authorization: Bearer " + std::string(64, 'A')}, "metrics", 401,
       "{\"error\":\"unauthorized\"}\n", {}},
      {"two valid bearers", {"-H", bearer, "-H", bearer}, "metrics", 401, "{\"error\":\"unauthorized\"}\n", {}},
      {"a bearer of the wrong scheme", {"-H", "Authorization: Basic " + kToken}, "metrics", 401,
       "{\"error\":\"unauthorized\"}\n", {}},
      {"login without Origin", {"-H", form, "--data-raw", good}, "login", 403, "{\"error\":\"origin\"}\n", {}},
      {"login from another site", {"-H", "Origin: https://evil.example", "-H", form, "--data-raw", good}, "login",
       403, "{\"error\":\"origin\"}\n", {}},
      {"login over plain http origin", {"-H", "Origin: http://127.0.0.1:" + std::to_string(s.server_.port()), "-H", form,
       "--data-raw", good}, "login", 403, "{\"error\":\"origin\"}\n", {}},
      {"login with two Origins", {"-H", origin, "-H", origin, "-H", form, "--data-raw", good}, "login", 403,
       "{\"error\":\"origin\"}\n", {}},
      {"login by JSON", {"-H", origin, "-H", "Content-Type: application/json", "--data-raw", "{\"token\":\"" + kToken + "\"}"},
       "login", 415, "{\"error\":\"form_required\"}\n", {}},
      {"login without a type", {"-H", origin, "-H", "Content-Type:", "--data-raw", good}, "login", 415,
       "{\"error\":\"form_required\"}\n", {}},
      {"login over 512 bytes", {"-H", origin, "-H", form, "--data-raw", good + "&pad=" + std::string(500, 'x')},
       "login", 413, "{\"error\":\"request_too_large\"}\n", {}},
      {"login with a wrong token", {"-H", origin, "-H", form, "--data-raw", "token=" + std::string(64, 'A')}, "login",
       401, "~Проверьте токен управления и попробуйте ещё раз.", {{"Content-Type", "text/html; charset=utf-8"}}},
      {"login with two tokens", {"-H", origin, "-H", form, "--data-raw", good + "&" + good}, "login", 401,
       "~Проверьте токен управления", {}},
      {"login with an extra field", {"-H", origin, "-H", form, "--data-raw", good + "&remember=1"}, "login", 401,
       "~Проверьте токен управления", {}},
      {"login with a bad escape", {"-H", origin, "-H", form, "--data-raw", good + "%zz"}, "login", 401,
       "~Проверьте токен управления", {}},
      {"login", {"-H", origin, "-H", form, "--data-raw", good}, "login", 303, "", {{"Location", kBase}}},
      {"logout without Origin", {"-X", "POST"}, "logout", 403, "{\"error\":\"origin\"}\n", {}},
      {"logout", {"-X", "POST", "-H", origin}, "logout", 303, "",
       {{"Location", kBase + "login"},
        {"Set-Cookie", s.dashboard_->cookie() + "=; Path=" + kBase + "; Max-Age=0; HttpOnly; Secure; SameSite=Strict"}}},
      {"PUT on login", {"-X", "PUT"}, "login", 405, "{\"error\":\"method\"}\n", {{"Allow", "GET, HEAD, POST"}}},
      {"DELETE on logout", {"-X", "DELETE"}, "logout", 405, "{\"error\":\"method\"}\n", {{"Allow", "POST"}}},
      {"POST on metrics", {"-X", "POST", "-H", origin, "-H", bearer}, "metrics", 405, "{\"error\":\"method\"}\n",
       {{"Allow", "GET, HEAD"}}},
      {"PUT on the page", {"-X", "PUT"}, "", 405, "{\"error\":\"method\"}\n", {{"Allow", "GET, HEAD"}}},
      {"OPTIONS on an unknown name", {"-X", "OPTIONS"}, "x", 405, "{\"error\":\"method\"}\n", {{"Allow", "GET, HEAD"}}},
      {"POST on the base without its slash", {"-X", "POST"}, kBase.substr(0, kBase.size() - 1), 405,
       "{\"error\":\"method\"}\n", {{"Allow", "GET, HEAD"}}},
  };
  for (const char* version : {"--http2", "--http1.1"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(version) + " " + c.name);
      std::vector<std::string> args = c.args;
      args.insert(args.begin(), version);
      Response r = s.curl_.ask(args, c.path.starts_with("/") ? c.path : kBase + c.path);
      EXPECT_EQ(r.status, c.status) << r.head << r.body << r.curl;
      if (std::find(c.args.begin(), c.args.end(), "-I") != c.args.end()) {
        EXPECT_EQ(r.body, r.head);  // curl writes the header where the body would go
      } else if (c.body.starts_with("~")) {
        EXPECT_NE(r.body.find(c.body.substr(1)), std::string::npos) << r.body;
      } else {
        EXPECT_EQ(r.body, c.body);
      }
      for (const auto& [name, value] : c.headers) EXPECT_EQ(r.header(name), value) << name;
      for (const auto& [name, value] : kProtection) EXPECT_EQ(r.header(name), value) << name;
      EXPECT_EQ(r.count("Content-Security-Policy"), 1u);
    }
  }

  // The rest of the exit is not the dashboard's.
  for (const std::string& path : std::vector<std::string>{"/", "/v1/stream", kBase.substr(0, 20), "/0123456789abcdef0123456789abcdef0/"}) {
    Response other = s.curl_.ask({}, path);
    EXPECT_EQ(other.status, 418) << path;
    EXPECT_EQ(other.header("Content-Security-Policy"), "") << path;
  }

  // Every refused login was reported, none of the refused requests.
  int reported = 0;
  for (const auto& e : s.collector_->events()) {
    if (e.event == "admission_rejected" && e.transport == "management" && e.reason == "management_authentication") {
      ++reported;
    }
  }
  EXPECT_EQ(reported, 1);  // the first of a kind is written at once; the rest are counted
}

TEST(DashboardRoutes, WithoutTLSEverythingIsNotFound) {
  DashboardServer s(false);
  for (const std::string path : {"", "login", "metrics"}) {
    Response r = s.curl_.ask({"-H", "Authorization: Bearer " + kToken}, kBase + path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "{\"error\":\"not_found\"}\n");
  }
}

// The cookie a login set, as "name=value".
std::string sessionCookie(const Response& login) {
  std::string set = login.header("Set-Cookie");
  return set.substr(0, set.find(';'));
}

TEST(DashboardSessions, LoginLogoutAndLimits) {
  DashboardServer s;
  s.dashboard_->stats().collect(s.clock_.now());
  const std::vector<std::string> login = {"-H", "Origin: " + s.server_.origin(), "-H",
                                          "Content-Type: application/x-www-form-urlencoded", "--data-raw",
                                          "token=" + kToken};
  Response first = s.curl_.ask(login, kBase + "login");
  ASSERT_EQ(first.status, 303);
  std::string set = first.header("Set-Cookie");
  EXPECT_TRUE(std::regex_match(set, std::regex("__Secure-marlevo_dashboard_[0-9a-f]{12}=[A-Za-z0-9_-]{43}; Path=" +
                                               kBase + "; Max-Age=28800; HttpOnly; Secure; SameSite=Strict")))
      << set;
  const std::string cookie = sessionCookie(first);
  EXPECT_EQ(s.dashboard_->sessionCount(), 1u);
  EXPECT_EQ(s.curl_.ask({"-H", "Cookie: " + cookie}, kBase + "metrics").status, 200);
  EXPECT_EQ(s.curl_.ask({"-H", "Cookie: a=b; " + cookie + "; c=d"}, kBase + "dashboard.js").status, 200);
  // A bearer that fails is not rescued by a good cookie.
  EXPECT_EQ(s.curl_.ask({"-H", "Cookie: " + cookie, "-H", "Authorization: Bearer x"}, kBase + "metrics").status, 401);
  // Two cookies of the name are one too many.
  EXPECT_EQ(s.curl_.ask({"-H", "Cookie: " + cookie + "; " + cookie}, kBase + "metrics").status, 401);

  // Logging in again with the cookie replaces the session.
  std::vector<std::string> again = login;
  again.insert(again.end(), {"-H", "Cookie: " + cookie});
  Response second = s.curl_.ask(again, kBase + "login");
  ASSERT_EQ(second.status, 303);
  EXPECT_EQ(s.dashboard_->sessionCount(), 1u);
  EXPECT_EQ(s.curl_.ask({"-H", "Cookie: " + cookie}, kBase + "metrics").status, 401);
  const std::string current = sessionCookie(second);
  EXPECT_EQ(s.curl_.ask({"-H", "Cookie: " + current}, kBase + "metrics").status, 200);

  // Logout ends it.
  Response out = s.curl_.ask({"-X", "POST", "-H", "Origin: " + s.server_.origin(), "-H", "Cookie: " + current},
                             kBase + "logout");
  EXPECT_EQ(out.status, 303);
  EXPECT_EQ(s.dashboard_->sessionCount(), 0u);
  EXPECT_EQ(s.curl_.ask({"-H", "Cookie: " + current}, kBase + "metrics").status, 401);
  EXPECT_EQ(s.curl_.ask({"-H", "Cookie: " + current}, kBase).header("Location"), kBase + "login");

  // 128 sessions at most: the 129th is refused and nobody is dropped.
  std::vector<int> statuses = s.curl_.statuses(login, kBase + "login", 129);
  ASSERT_EQ(statuses.size(), 129u);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 303), 128);
  EXPECT_EQ(statuses.back(), 429);
  Response full = s.curl_.ask(login, kBase + "login");
  EXPECT_EQ(full.status, 429);
  EXPECT_EQ(full.body, "{\"error\":\"too_many_dashboard_sessions\"}\n");
  EXPECT_EQ(s.dashboard_->sessionCount(), 128u);

  // Sessions end after 8 hours; then there is room again.
  s.clock_.advance(std::chrono::hours(8) - std::chrono::seconds(1));
  EXPECT_EQ(s.curl_.ask(login, kBase + "login").status, 429);
  s.clock_.advance(std::chrono::seconds(1));
  Response late = s.curl_.ask(login, kBase + "login");
  EXPECT_EQ(late.status, 303);
  EXPECT_EQ(s.dashboard_->sessionCount(), 1u);
  s.clock_.advance(std::chrono::hours(8));
  EXPECT_EQ(s.curl_.ask({"-H", "Cookie: " + sessionCookie(late)}, kBase + "metrics").status, 401);
}

TEST(DashboardSessions, CookieNamesDifferByProfile) {
  EXPECT_TRUE(std::regex_match(cookieName("/var/lib/marlevo/v1/server.json"),
                               std::regex("__Secure-marlevo_dashboard_[0-9a-f]{12}")));
  EXPECT_NE(cookieName("/var/lib/marlevo/v1/server.json"), cookieName("/var/lib/marlevo/v2/server.json"));
  EXPECT_EQ(cookieName("/var/lib/marlevo/v1/server.json"), cookieName("/var/lib/marlevo/v1/../v1/server.json"));
  const std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(cookieName("server.json"), cookieName(cwd + "/server.json"));
}

}  // namespace
}  // namespace marlevo::dashboard
