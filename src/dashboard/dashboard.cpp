#include "dashboard/dashboard.hpp"

#include <filesystem>

#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/random.hpp"
#include "dashboard/assets.hpp"
#include "dashboard/request.hpp"

namespace marlevo::dashboard {

namespace {

constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "form-action 'self'; base-uri 'none'; frame-ancestors 'none'";
constexpr std::string_view kHTML = "text/html; charset=utf-8";
constexpr std::string_view kCSS = "text/css; charset=utf-8";
constexpr std::string_view kJS = "text/javascript; charset=utf-8";
constexpr std::string_view kJSON = "application/json; charset=utf-8";
constexpr std::string_view kForm = "application/x-www-form-urlencoded";
constexpr std::size_t kSessionTokenLength = 43;

void protect(http::Headers& h) {
  h.set("Cache-Control", "no-store");
  h.set("Referrer-Policy", "strict-origin");
  h.set("X-Content-Type-Options", "nosniff");
  h.set("X-Frame-Options", "DENY");
  h.set("Content-Security-Policy", kContentSecurityPolicy);
}

// A body with its type; HEAD gets the same header and no body.
asio::awaitable<void> answer(http::ResponseWriter& w, const http::Request& r, int status, std::string_view type,
                             std::string_view body) {
  w.header().set("Content-Type", type);
  w.header().set("Content-Length", std::to_string(body.size()));
  w.writeHeader(status);
  if (r.method != "HEAD" && !body.empty()) co_await w.write(asBytes(body));
}

asio::awaitable<void> failWith(http::ResponseWriter& w, const http::Request& r, int status, std::string_view code) {
  std::string body = "{\"error\":\"" + std::string(code) + "\"}\n";
  w.header().set("Content-Type", "application/json");
  w.header().set("Content-Length", std::to_string(body.size()));
  w.writeHeader(status);
  if (r.method != "HEAD") co_await w.write(asBytes(body));
}

void redirect(http::ResponseWriter& w, const std::string& to) {
  w.header().set("Location", to);
  w.header().set("Content-Length", "0");
  w.writeHeader(303);
}

asio::awaitable<void> loginPage(http::ResponseWriter& w, const http::Request& r, int status,
                                std::string_view message) {
  auto page = renderLogin(message);
  if (!page) {
    co_await failWith(w, r, 500, "asset_missing");
    co_return;
  }
  co_await answer(w, r, status, kHTML, *page);
}

// The body, when it fits in `limit` bytes.
asio::awaitable<Result<std::string>> readBody(http::Body& body, std::size_t limit) {
  std::string out;
  std::uint8_t buf[kMaxLoginBody + 1];
  while (out.size() <= limit) {
    auto n = co_await body.read(std::span(buf, std::min(sizeof buf, limit + 1 - out.size())));
    if (!n) {
      if (is(n.error(), marlevo::errs::eof())) co_return out;
      co_return fail(n.error());
    }
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  co_return fail("request body too large");
}

class Wrapped final : public http::Handler {
 public:
  Wrapped(std::shared_ptr<Dashboard> dashboard, http::HandlerPtr next)
      : dashboard_(std::move(dashboard)), next_(std::move(next)), bare_(dashboard_->base()) {
    bare_.pop_back();
  }
  asio::awaitable<void> serve(http::ResponseWriter& w, http::Request& r) override {
    if (r.path == bare_ || r.path.starts_with(dashboard_->base())) {
      co_await dashboard_->serve(w, r);
    } else {
      co_await next_->serve(w, r);
    }
  }

 private:
  const std::shared_ptr<Dashboard> dashboard_;
  const http::HandlerPtr next_;
  std::string bare_;
};

}  // namespace

std::string cookieName(const std::string& profilePath) {
  std::error_code ec;
  std::string absolute = std::filesystem::absolute(profilePath, ec).string();
  if (ec) absolute = profilePath;
  tls::Digest d = tls::sha256(cleanPath(absolute));
  return std::string(kCookiePrefix) + hexEncode(std::span(d.data(), 6));
}

std::shared_ptr<Dashboard> Dashboard::newDashboard(const std::string& profilePath, std::string instance,
                                                   std::string base, const api::ManagementDigest& digest,
                                                   diag::CollectorPtr collector, Clock& clock) {
  auto node = hostmetrics::newNodeMonitor(instance);
  return make(profilePath, std::move(instance), std::move(base), digest, std::move(collector),
              hostmetrics::New(clock), std::move(node), clock);
}

std::shared_ptr<Dashboard> Dashboard::make(const std::string& profilePath, std::string instance, std::string base,
                                           const api::ManagementDigest& digest, diag::CollectorPtr collector,
                                           std::unique_ptr<hostmetrics::Sampler> host,
                                           std::unique_ptr<hostmetrics::NodeMonitor> node, Clock& clock) {
  return std::make_shared<Dashboard>(Private{}, profilePath, std::move(instance), std::move(base), digest,
                                     std::move(collector), std::move(host), std::move(node), clock);
}

Dashboard::Dashboard(Private, const std::string& profilePath, std::string instance, std::string base,
                     const api::ManagementDigest& digest, diag::CollectorPtr collector,
                     std::unique_ptr<hostmetrics::Sampler> host, std::unique_ptr<hostmetrics::NodeMonitor> node,
                     Clock& clock)
    : base_(std::move(base)),
      digest_(digest),
      cookie_(cookieName(profilePath)),
      reject_(collector->observer("management")),
      clock_(clock),
      stats_(std::move(instance), collector, std::move(host), std::move(node), clock) {
  collector->keepEvents(diag::kDashboardEvents);
}

http::HandlerPtr Dashboard::wrap(http::HandlerPtr next) {
  return std::make_shared<Wrapped>(shared_from_this(), std::move(next));
}

std::size_t Dashboard::sessionCount() {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

asio::awaitable<void> Dashboard::serve(http::ResponseWriter& w, http::Request& r) {
  protect(w.header());
  if (!r.tls() || r.path != r.target) {
    co_await failWith(w, r, 404, "not_found");
    co_return;
  }
  if (r.path.size() < base_.size()) {
    // The base without its final "/".
    if (r.method == "GET" || r.method == "HEAD") {
      redirect(w, base_);
    } else {
      w.header().set("Allow", "GET, HEAD");
      co_await failWith(w, r, 405, "method");
    }
    co_return;
  }
  const std::string_view route = std::string_view(r.path).substr(base_.size());
  if (r.method == "POST" && (route == "login" || route == "logout")) {
    // The body is taken (up to the login's limit) before any answer: some
    // HTTP/2 clients take a stream reset in the middle of their upload for
    // a failure, even after a complete answer.
    auto body = co_await readBody(*r.body, kMaxLoginBody);
    auto origins = r.headers.values("Origin");
    if (origins.size() != 1 || origins[0] != "https://" + r.authority) {
      co_await failWith(w, r, 403, "origin");
      co_return;
    }
    if (route == "login") co_await login(w, r, body);
    else co_await logout(w, r);
    co_return;
  }
  if (r.method != "GET" && r.method != "HEAD") {
    w.header().set("Allow", route == "login" ? "GET, HEAD, POST" : route == "logout" ? "POST" : "GET, HEAD");
    co_await failWith(w, r, 405, "method");
    co_return;
  }
  if (route == "login") {
    co_await loginPage(w, r, 200, "");
  } else if (route == "login.css") {
    auto css = asset("login.css");
    if (!css) co_await failWith(w, r, 500, "asset_missing");
    else co_await answer(w, r, 200, kCSS, *css);
  } else if (route.empty() || route == "metrics" || route == "dashboard.css" || route == "dashboard.js") {
    co_await protectedRoute(w, r, route);
  } else {
    co_await failWith(w, r, 404, "not_found");
  }
}

asio::awaitable<void> Dashboard::protectedRoute(http::ResponseWriter& w, http::Request& r, std::string_view route) {
  if (!authenticated(r)) {
    if (route.empty()) redirect(w, base_ + "login");
    else co_await failWith(w, r, 401, "unauthorized");
    co_return;
  }
  if (route == "metrics") {
    auto report = stats_.report();
    if (!report) {
      w.header().set("Retry-After", "1");
      co_await failWith(w, r, 503, "initializing");
    } else {
      co_await answer(w, r, 200, kJSON, *report);
    }
    co_return;
  }
  std::string_view name = route.empty() ? "dashboard.html" : route;
  auto file = asset(name);
  if (!file) {
    co_await failWith(w, r, 500, "asset_missing");
    co_return;
  }
  co_await answer(w, r, 200, route.empty() ? kHTML : route == "dashboard.css" ? kCSS : kJS, *file);
}

bool Dashboard::authenticated(const http::Request& r) {
  auto authorization = r.headers.values("Authorization");
  if (!authorization.empty()) {
    return authorization.size() == 1 && api::validManagementBearer(authorization[0], digest_);
  }
  auto key = sessionKey(r);
  if (!key) return false;
  const SystemTime now = clock_.now();
  std::lock_guard lock(mu_);
  auto it = sessions_.find(*key);
  return it != sessions_.end() && it->second > now;
}

std::optional<tls::Digest> Dashboard::sessionKey(const http::Request& r) const {
  auto values = cookieValues(r.headers.values("Cookie"), cookie_);
  if (values.size() != 1 || values[0].size() != kSessionTokenLength) return std::nullopt;
  return tls::sha256(values[0]);
}

std::string Dashboard::sessionCookie(std::string_view value, bool clear) const {
  return cookie_ + "=" + std::string(value) + "; Path=" + base_ + "; Max-Age=" +
         (clear ? std::string("0") : std::to_string(std::chrono::seconds(kSessionLifetime).count())) +
         "; HttpOnly; Secure; SameSite=Strict";
}

asio::awaitable<void> Dashboard::login(http::ResponseWriter& w, http::Request& r, const Result<std::string>& body) {
  auto types = r.headers.values("Content-Type");
  auto type = types.size() == 1 ? http::mediaType(types[0]) : std::nullopt;
  if (!type || *type != kForm) {
    co_await failWith(w, r, 415, "form_required");
    co_return;
  }
  if (!body) {
    co_await failWith(w, r, 413, "request_too_large");
    co_return;
  }
  auto form = parseForm(*body);
  bool valid = form && form->size() == 1 && (*form)[0].first == "token" &&
               api::validManagementBearer("Bearer " + (*form)[0].second, digest_);
  if (!valid) {
    if (reject_) reject_("management_authentication");
    co_await loginPage(w, r, 401, kLoginFailed);
    co_return;
  }
  auto raw = randomBytes(32);
  if (!raw) {
    co_await failWith(w, r, 500, "random");
    co_return;
  }
  const std::string token = base64URLEncode(*raw);
  const std::optional<tls::Digest> current = sessionKey(r);
  const SystemTime now = clock_.now();
  bool stored = false;
  {
    std::lock_guard lock(mu_);
    std::erase_if(sessions_, [now](const auto& s) { return s.second <= now; });
    if (current) sessions_.erase(*current);
    if (sessions_.size() < kMaxSessions) {
      sessions_.emplace(tls::sha256(token), now + kSessionLifetime);
      stored = true;
    }
  }
  if (!stored) {
    co_await failWith(w, r, 429, "too_many_dashboard_sessions");
    co_return;
  }
  w.header().set("Set-Cookie", sessionCookie(token, false));
  redirect(w, base_);
}

asio::awaitable<void> Dashboard::logout(http::ResponseWriter& w, http::Request& r) {
  if (auto key = sessionKey(r)) {
    std::lock_guard lock(mu_);
    sessions_.erase(*key);
  }
  w.header().set("Set-Cookie", sessionCookie("", true));
  redirect(w, base_ + "login");
  co_return;
}

}  // namespace marlevo::dashboard
