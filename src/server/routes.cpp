#include "server/routes.hpp"

#include "core/files.hpp"
#include "carrier/protocol.hpp"
#include "carrier/token.hpp"

namespace marlevo::server {

namespace {

class PublicSite final : public http::Handler {
 public:
  explicit PublicSite(std::string page) : page_(std::move(page)) {}
  asio::awaitable<void> serve(http::ResponseWriter& w, http::Request& r) override {
    bool get = r.method == "GET", head = r.method == "HEAD";
    if (r.path != "/" || !(get || head)) {
      co_await http::writeError(w, "404 page not found", 404);
      co_return;
    }
    w.header().set("Content-Type", "text/html; charset=utf-8");
    w.header().set("Content-Length", std::to_string(page_.size()));
    w.writeHeader(200);
    if (get) co_await w.write(asBytes(page_));
  }

 private:
  const std::string page_;
};

}  // namespace

Result<http::HandlerPtr> publicSite(const std::string& path) {
  if (path.empty()) return http::notFoundHandler();
  auto page = readFile(path);
  if (!page) return fail(page.error());
  return std::make_shared<PublicSite>(std::move(*page));
}

bool tunnelShaped(const http::Request& r) {
  return (r.method == "POST" && r.target == carrier::kStreamPath) || (r.method == "CONNECT" && r.target == carrier::kConnectIPPath);
}

namespace {

class RequireECH final : public http::Handler {
 public:
  RequireECH(http::HandlerPtr next, http::HandlerPtr site, carrier::RejectFunc reject)
      : next_(std::move(next)), site_(std::move(site)), reject_(std::move(reject)) {}
  asio::awaitable<void> serve(http::ResponseWriter& w, http::Request& r) override {
    const auto& tls = r.tls();
    if (tls && tls->echAccepted) {
      co_await next_->serve(w, r);
      co_return;
    }
    if (tunnelShaped(r) && reject_) reject_("ech_required");
    co_await site_->serve(w, r);
  }

 private:
  const http::HandlerPtr next_, site_;
  const carrier::RejectFunc reject_;
};

class CredentialRefresh final : public http::Handler {
 public:
  CredentialRefresh(http::HandlerPtr next, std::function<Status()> refresh, carrier::RejectFunc reject)
      : next_(std::move(next)), refresh_(std::move(refresh)), reject_(std::move(reject)) {}
  asio::awaitable<void> serve(http::ResponseWriter& w, http::Request& r) override {
    if (leasedTunnelRequest(r)) {
      Status refreshed = refresh_();
      if (!refreshed) {
        if (reject_) reject_("credential_source_unavailable");
        w.header().set("Cache-Control", "no-store");
        w.writeHeader(503);
        co_return;
      }
    }
    co_await next_->serve(w, r);
  }

 private:
  static bool leasedTunnelRequest(const http::Request& r) {
    constexpr std::string_view bearer = "Bearer ";
    if (!tunnelShaped(r) || !carrier::VersionMatches(r.headers, true)) {
      return false;
    }
    auto auth = r.headers.values("Authorization");
    return auth.size() == 1 && auth[0].starts_with(bearer) && carrier::ValidToken(auth[0].substr(bearer.size()));
  }

  const http::HandlerPtr next_;
  const std::function<Status()> refresh_;
  const carrier::RejectFunc reject_;
};

}  // namespace

http::HandlerPtr requireECH(http::HandlerPtr next, http::HandlerPtr site, carrier::RejectFunc reject) {
  return std::make_shared<RequireECH>(std::move(next), std::move(site), std::move(reject));
}

http::HandlerPtr withCredentialRefresh(http::HandlerPtr next, std::function<Status()> refresh, carrier::RejectFunc reject) {
  return std::make_shared<CredentialRefresh>(std::move(next), std::move(refresh), std::move(reject));
}

}  // namespace marlevo::server
