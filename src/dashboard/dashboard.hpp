// The operator's dashboard: a small web monitor served by the exit on its
// own HTTPS port (HTTP/2 and HTTP/3) under an unguessable base path. Every
// page but the login needs a session cookie, obtained by presenting the
// management token, or that token itself as a bearer header.
//
// Routes, below the base path "/<32 hex>/":
//   (base without "/")   303 to the base
//   login                GET/HEAD the page, POST the token (Origin checked)
//   logout               POST (Origin checked): ends the session
//   login.css            the login page's style sheet
//   (base), metrics, dashboard.css, dashboard.js   need a session
// Every answer carries no-store caching and a strict content security
// policy; errors are {"error":"CODE"}.
//
// Sessions live in memory only (at most 128, 8 hours each), keyed by the
// SHA-256 of their token; mu_ guards them and nothing is called under it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/management.hpp"
#include "dashboard/stats.hpp"
#include "http/http.hpp"
#include "tls/crypto.hpp"

namespace marlevo::dashboard {

inline constexpr std::size_t kMaxSessions = 128;
inline constexpr std::chrono::hours kSessionLifetime{8};
inline constexpr std::size_t kMaxLoginBody = 512;
inline constexpr std::string_view kCookiePrefix = "__Secure-marlevo_dashboard_";
// "check the management token and try again"
inline constexpr std::string_view kLoginFailed = "Проверьте токен управления и попробуйте ещё раз.";

// The cookie name of the server whose profile is at `profilePath`: the
// prefix and 12 hex digits of the SHA-256 of the absolute path, so that two
// instances on one host keep apart.
std::string cookieName(const std::string& profilePath);

class Dashboard final : public http::Handler, public std::enable_shared_from_this<Dashboard> {
 public:
  // The dashboard of the server profile at `profilePath`, instance "v1" or
  // "v2", under `base` ("/" + 32 hex + "/"), opened by the management token
  // of `digest`. Keeps the collector's last 100 events.
  static std::shared_ptr<Dashboard> newDashboard(const std::string& profilePath, std::string instance,
                                                 std::string base, const api::ManagementDigest& digest,
                                                 diag::CollectorPtr collector, Clock& clock = systemClock());
  // The same with the samplers given (tests).
  static std::shared_ptr<Dashboard> make(const std::string& profilePath, std::string instance, std::string base,
                                         const api::ManagementDigest& digest, diag::CollectorPtr collector,
                                         std::unique_ptr<hostmetrics::Sampler> host,
                                         std::unique_ptr<hostmetrics::NodeMonitor> node, Clock& clock);

  // Sends requests for the base path (with or without its final "/") and
  // below it here, and everything else to `next`.
  http::HandlerPtr wrap(http::HandlerPtr next);

  asio::awaitable<void> serve(http::ResponseWriter& w, http::Request& r) override;

  DashboardStats& stats() { return stats_; }
  const std::string& base() const { return base_; }
  const std::string& cookie() const { return cookie_; }
  std::size_t sessionCount();

  struct Private {};
  Dashboard(Private, const std::string& profilePath, std::string instance, std::string base,
            const api::ManagementDigest& digest, diag::CollectorPtr collector,
            std::unique_ptr<hostmetrics::Sampler> host, std::unique_ptr<hostmetrics::NodeMonitor> node, Clock& clock);

 private:
  bool authenticated(const http::Request& r);
  std::optional<tls::Digest> sessionKey(const http::Request& r) const;
  asio::awaitable<void> login(http::ResponseWriter& w, http::Request& r, const Result<std::string>& body);
  asio::awaitable<void> logout(http::ResponseWriter& w, http::Request& r);
  asio::awaitable<void> protectedRoute(http::ResponseWriter& w, http::Request& r, std::string_view route);
  std::string sessionCookie(std::string_view value, bool clear) const;

  const std::string base_;
  const api::ManagementDigest digest_;
  const std::string cookie_;
  const RejectFunc reject_;
  Clock& clock_;
  DashboardStats stats_;

  std::mutex mu_;
  std::map<tls::Digest, SystemTime> sessions_;
};

}  // namespace marlevo::dashboard
