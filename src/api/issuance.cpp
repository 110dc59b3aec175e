#include "api/issuance.hpp"

#include <charconv>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/netaddr.hpp"
#include "core/timefmt.hpp"
#include "issuance/errors.hpp"
#include "issuance/record.hpp"

namespace marlevo::api {

namespace {

constexpr std::string_view kBearer = "Bearer ";

// Runs a blocking issuer call on the worker loop and resumes here with its
// result. The caller names the call and keeps it until this returns
// (g++ 12: see core/coro.hpp).
template <class Fn>
auto onWorker(const asio::any_io_executor& worker, const Fn& fn) -> asio::awaitable<decltype(fn())> {
  using T = decltype(fn());
  auto task = [&fn]() -> asio::awaitable<T> { co_return fn(); };
  T result = co_await asio::co_spawn(worker, task, asio::use_awaitable);
  co_return result;
}

void recordEvent(diag::Collector* diagnostics, std::string_view event, std::string_view reason) {
  diag::ServerRecord r;
  r.event = std::string(event);
  r.reason = std::string(reason);
  diag::record(diagnostics, std::move(r));
}

asio::awaitable<void> writeBundle(http::ResponseWriter& w, int status, const config::IssuedBundle& issued) {
  w.header().set("Content-Type", "application/json");
  w.header().set(kPeerIDHeader, issued.id);
  w.writeHeader(status);
  co_await w.write(asBytes(issued.bundle));
}

asio::awaitable<void> methodNotAllowed(http::ResponseWriter& w) {
  w.header().set("Allow", "POST");
  co_await issueError(w, 405, "method");
}

// A declared length above zero, or any byte (or failed read) of the body.
asio::awaitable<bool> emptyBody(const http::Request& r) {
  if (auto declared = r.headers.get("Content-Length")) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(declared->data(), declared->data() + declared->size(), n);
    if (ec != std::errc{} || end != declared->data() + declared->size() || n > 0) co_return false;
  }
  std::uint8_t probe[1];
  auto got = co_await r.body->read(probe);
  co_return !got && is(got.error(), marlevo::errs::eof());
}

std::optional<AddrPort> remoteAddress(const http::Request& r) {
  if (!r.connection) return std::nullopt;
  auto parsed = AddrPort::parse(r.connection->remoteAddress);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// Exactly one Authorization field, "Bearer " and the rest.
std::optional<std::string_view> bearerToken(const http::Request& r) {
  auto values = r.headers.values("Authorization");
  if (values.size() != 1 || !values[0].starts_with(kBearer)) return std::nullopt;
  return values[0].substr(kBearer.size());
}

class issuanceHandlerImpl final : public http::Handler {
 public:
  issuanceHandlerImpl(bool isPublic, std::shared_ptr<config::LiveServer> live, diag::Collector* diagnostics,
                      asio::any_io_executor worker)
      : public_(isPublic), live_(std::move(live)), diag_(diagnostics), worker_(std::move(worker)) {}

  asio::awaitable<void> serve(http::ResponseWriter& w, http::Request& r) override {
    w.header().set("Cache-Control", "no-store");
    if (r.hasQuery || r.target.find('#') != std::string::npos) {
      co_await issueError(w, 404, "not_found");
      co_return;
    }
    if (public_) {
      if (!r.tls() || r.path != kEnrollPath) {
        co_await issueError(w, 404, "not_found");
        co_return;
      }
    } else if (r.method == "DELETE" && r.path.starts_with(std::string(kPeersPath) + "/")) {
      const std::string_view id = std::string_view(r.path).substr(kPeersPath.size() + 1);
      co_await revoke(w, id);
      co_return;
    } else if (r.path != kPeersPath) {
      co_await issueError(w, 404, "not_found");
      co_return;
    }
    co_await issue(w, r);
  }

 private:
  asio::awaitable<void> revoke(http::ResponseWriter& w, std::string_view id) {
    if (!issuance::ValidIssuedID(id)) {
      co_await issueError(w, 404, "not_found");
      co_return;
    }
    auto call = [this, id] { return live_->RevokeIssued(id); };
    Status revoked = co_await onWorker(worker_, call);
    if (!revoked) {
      co_await writeIssuanceFailure(w, revoked.error());
      co_return;
    }
    recordEvent(diag_, "issued_peer_revoked", "");
    w.writeHeader(204);
  }

  asio::awaitable<void> issue(http::ResponseWriter& w, http::Request& r) {
    if (r.method != "POST") {
      co_await methodNotAllowed(w);
      co_return;
    }
    bool empty = co_await emptyBody(r);
    if (!empty) {
      co_await issueError(w, 400, "empty_body_required");
      co_return;
    }
    auto token = bearerToken(r);
    if (!token) {
      co_await issueError(w, 400, "request");
      co_return;
    }
    auto expiry = requestedExpiry(r);
    if (!expiry) {
      co_await issueError(w, 400, "expiry");
      co_return;
    }
    IPAddr source;
    if (public_) {
      auto remote = remoteAddress(r);
      if (!remote) {
        co_await issueError(w, 400, "request");
        co_return;
      }
      source = remote->addr();
    }
    auto call = [&] { return live_->Issue(public_, *token, source, *expiry); };
    Result<config::IssuedBundle> issued = co_await onWorker(worker_, call);
    if (!issued) {
      if (is(issued.error(), issuance::errs::quotaReached())) {
        if (auto reject = diag::observer(diag_, "enrollment")) reject("issuance_quota");
      }
      co_await writeIssuanceFailure(w, issued.error());
      co_return;
    }
    if (issued->created) recordEvent(diag_, "issued_peer_created", public_ ? "installation" : "subscription");
    co_await writeBundle(w, 200, *issued);
  }

  // The requested expiry: none on the public endpoint, where any value is
  // refused; on the socket at most one value, an RFC 3339 time. The outer
  // optional is empty for a refused request.
  std::optional<std::optional<SystemTime>> requestedExpiry(const http::Request& r) const {
    auto values = r.headers.values(kExpiresHeader);
    if (values.empty()) return std::optional<SystemTime>{};
    if (public_ || values.size() > 1) return std::nullopt;
    // The zero time (year 1) lies outside what the clock holds, and so
    // does not parse.
    auto t = parseRFC3339(values[0]);
    if (!t) return std::nullopt;
    return std::optional<SystemTime>(*t);
  }

  const bool public_;
  const std::shared_ptr<config::LiveServer> live_;
  diag::Collector* const diag_;
  const asio::any_io_executor worker_;
};

class adminPeersHandlerImpl final : public http::Handler {
 public:
  adminPeersHandlerImpl(const ManagementDigest& digest, std::shared_ptr<config::LiveServer> live,
                        diag::Collector* diagnostics, asio::any_io_executor worker)
      : digest_(digest), live_(std::move(live)), diag_(diagnostics), worker_(std::move(worker)) {}

  asio::awaitable<void> serve(http::ResponseWriter& w, http::Request& r) override {
    w.header().set("Cache-Control", "no-store");
    if (!r.tls() || r.target != kAdminPeersPath) {
      co_await issueError(w, 404, "not_found");
      co_return;
    }
    auto auth = r.headers.values("Authorization");
    if (auth.size() != 1 || !validManagementBearer(auth[0], digest_)) {
      if (auto reject = diag::observer(diag_, "management")) reject("management_authentication");
      w.header().set("WWW-Authenticate", R"(Bearer realm="marlevo-management")");
      co_await issueError(w, 401, "unauthorized");
      co_return;
    }
    if (r.method != "POST") {
      co_await methodNotAllowed(w);
      co_return;
    }
    auto types = r.headers.values("Content-Type");
    if (types.size() != 1 || !jsonMediaType(types[0])) {
      co_await issueError(w, 415, "json_required");
      co_return;
    }
    std::string body;
    Status read = co_await readLimited(r, body);
    if (!read) {
      const bool tooLarge = is(read.error(), bodyTooLarge());
      co_await issueError(w, tooLarge ? 413 : 400, tooLarge ? "body_too_large" : "request");
      co_return;
    }
    auto token = managementRequestToken(body);
    if (!token) {
      co_await issueError(w, 400, "request");
      co_return;
    }
    auto call = [&] { return live_->IssueUUID(*token); };
    Result<config::IssuedBundle> issued = co_await onWorker(worker_, call);
    if (!issued) {
      co_await writeIssuanceFailure(w, issued.error());
      co_return;
    }
    if (issued->created) recordEvent(diag_, "issued_peer_created", "management");
    co_await writeBundle(w, issued->created ? 201 : 200, *issued);
  }

 private:
  static const Error& bodyTooLarge() {
    static const Error e = Error::make("http: request body too large");
    return e;
  }

  // The whole body, refused once it passes kManagementBodyLimit.
  static asio::awaitable<Status> readLimited(http::Request& r, std::string& out) {
    std::uint8_t buf[512];
    for (;;) {
      auto got = co_await r.body->read(buf);
      if (!got) {
        if (is(got.error(), marlevo::errs::eof())) co_return Status{};
        co_return fail(got.error());
      }
      out.append(reinterpret_cast<const char*>(buf), *got);
      if (out.size() > kManagementBodyLimit) co_return fail(bodyTooLarge());
    }
  }

  const ManagementDigest digest_;
  const std::shared_ptr<config::LiveServer> live_;
  diag::Collector* const diag_;
  const asio::any_io_executor worker_;
};

class issuanceRoutes final : public http::Handler {
 public:
  issuanceRoutes(http::HandlerPtr enroll, http::HandlerPtr admin, http::HandlerPtr fallback)
      : enroll_(std::move(enroll)), admin_(std::move(admin)), fallback_(std::move(fallback)) {}

  asio::awaitable<void> serve(http::ResponseWriter& w, http::Request& r) override {
    http::Handler* next = fallback_.get();
    if (enroll_ && r.path == kEnrollPath) next = enroll_.get();
    else if (admin_ && r.path == kAdminPeersPath) next = admin_.get();
    co_await next->serve(w, r);
  }

 private:
  const http::HandlerPtr enroll_;
  const http::HandlerPtr admin_;
  const http::HandlerPtr fallback_;
};

}  // namespace

asio::awaitable<void> issueError(http::ResponseWriter& w, int status, std::string_view code) {
  http::Headers& h = w.header();
  h.remove("Content-Length");
  h.set("Content-Type", "application/json");
  h.set("Cache-Control", "no-store");
  w.writeHeader(status);
  std::string body = R"({"error":")" + std::string(code) + "\"}\n";
  co_await w.write(asBytes(body));
}

FailureAnswer failureAnswer(const Error& err) {
  namespace ie = issuance::errs;
  if (is(err, ie::invalidRequest())) return {400, "request", ""};
  if (is(err, ie::recordMissing())) return {404, "not_found", ""};
  if (is(err, ie::conflict())) return {409, "conflict", ""};
  if (is(err, ie::retired())) return {410, "retired", ""};
  if (is(err, ie::quotaReached())) return {429, "quota", "3600"};
  return {503, "unavailable", "60"};
}

asio::awaitable<void> writeIssuanceFailure(http::ResponseWriter& w, const Error& err) {
  FailureAnswer a = failureAnswer(err);
  if (!a.retryAfter.empty()) w.header().set("Retry-After", a.retryAfter);
  co_await issueError(w, a.status, a.code);
}

bool jsonMediaType(std::string_view contentType) {
  auto type = http::mediaType(contentType);
  return type && *type == "application/json";
}

http::HandlerPtr issuanceHandler(bool isPublic, std::shared_ptr<config::LiveServer> live,
                                 diag::Collector* diagnostics, asio::any_io_executor worker) {
  return std::make_shared<issuanceHandlerImpl>(isPublic, std::move(live), diagnostics, std::move(worker));
}

http::HandlerPtr adminPeersHandler(const ManagementDigest& digest, std::shared_ptr<config::LiveServer> live,
                                   diag::Collector* diagnostics, asio::any_io_executor worker) {
  return std::make_shared<adminPeersHandlerImpl>(digest, std::move(live), diagnostics, std::move(worker));
}

http::HandlerPtr withIssuanceRoutes(http::HandlerPtr enroll, http::HandlerPtr admin, http::HandlerPtr fallback) {
  return std::make_shared<issuanceRoutes>(std::move(enroll), std::move(admin), std::move(fallback));
}

}  // namespace marlevo::api
