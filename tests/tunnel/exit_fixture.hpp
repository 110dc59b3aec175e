// An exit on loopback for the carrier tests: the tunnel handler over a fake
// admission registry, with a public site as fallback, behind the real HTTPS
// server with TLS 1.3; and clients that dial it.
#pragma once

#include <atomic>
#include <mutex>

#include "http/fixture.hpp"
#include "packets.hpp"
#include "tunnel/client.hpp"
#include "tunnel/server.hpp"

namespace marlevo::tunnel::testing {

using namespace std::chrono_literals;
using http::testing::PKI;
using http::testing::ServerThread;
using marlevo::testing::runCo;

class FakeAdmitter final : public carrier::Admitter {
 public:
  bool dynamic = false;
  Error refuse;
  std::optional<carrier::AddressLease> assignment;
  std::string peer = "peer-1";
  std::atomic<int> admits{0};
  std::atomic<int> releases{0};

  Result<carrier::Admission> Admit(const Context& request, std::span<const std::string> authorization) override {
    ++admits;
    {
      std::lock_guard lock(mu_);
      lastAuth_.assign(authorization.begin(), authorization.end());
    }
    if (refuse) return fail(refuse);
    Context session = request.child();
    if (assignment) session = session.withValue(*assignment);
    return carrier::Admission{session, peer, [this, once = std::make_shared<std::once_flag>()] {
                       std::call_once(*once, [this] { ++releases; });
                     }};
  }
  bool Dynamic() const override { return dynamic; }
  std::vector<std::string> lastAuth() {
    std::lock_guard lock(mu_);
    return lastAuth_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lastAuth_;
};

// The public site: GET / is a page, everything else 404.
inline http::HandlerPtr publicSite() {
  return http::handlerFunc([](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    if (r.path == "/" && (r.method == "GET" || r.method == "HEAD")) {
      w.header().set("Content-Type", "text/html; charset=utf-8");
      co_await w.write(asBytes("<p>public site</p>"));
      co_return;
    }
    co_await http::writeError(w, "404 page not found", 404);
  });
}

inline const std::string kToken = "0f8fad5b-d9cb-469f-a165-70867728950e";

class Exit {
 public:
  explicit Exit(carrier::SessionFunc session, bool dynamic = false, http::ServerOptions options = {})
      : admitter(std::make_shared<FakeAdmitter>()) {
    admitter->dynamic = dynamic;
    if (dynamic) admitter->assignment = carrier::AddressLease{IPAddr::v4(10, 77, 0, 9), IPAddr::v4(10, 77, 0, 1)};
    auto h = NewObservedRegistryHandler(
        admitter, std::move(session),
        [this](std::string_view reason) {
          std::lock_guard lock(mu_);
          reports_.emplace_back(reason);
        },
        {publicSite()});
    EXPECT_TRUE(h) << h.error().text();
    server = std::make_unique<ServerThread>(*h, http::testing::serverTLS(), std::move(options));
  }

  std::vector<std::string> reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }
  void clearReports() {
    std::lock_guard lock(mu_);
    reports_.clear();
  }
  std::string origin() const { return server->origin(); }
  std::uint16_t port() const { return server->port(); }

  std::shared_ptr<FakeAdmitter> admitter;
  std::unique_ptr<ServerThread> server;

 private:
  std::mutex mu_;
  std::vector<std::string> reports_;
};

// A session that holds the stream open until the client goes away.
inline carrier::SessionFunc holdSession() {
  return [](Context ctx, std::string, carrier::EndpointPtr s) -> asio::awaitable<Status> {
    for (;;) {
      auto p = co_await s->ReadPacket();
      if (!p) co_return fail(p.error());
    }
    (void)ctx;
  };
}

inline asio::awaitable<Result<carrier::EndpointPtr>> dialExit(const std::string& origin, carrier::AddressLease* lease,
                                                   Context ctx = Context::background(), std::string token = kToken) {
  co_return co_await DialWithLease(ctx, origin, token, PKI::get().roots, nullptr, {}, nullptr, lease);
}

// A raw POST to /v1/stream with our own HTTP/2 client; `shape` adjusts it.
struct Raw {
  int status = 0;
  http::Headers headers;
  std::string body;
  Error err;
};
inline asio::awaitable<Raw> rawPost(std::uint16_t port, std::function<void(http::ClientRequest&)> shape = {}) {
  Raw out;
  Context ctx = Context::background().child();
  auto conn = co_await http::ClientConnection::connect(ctx, "127.0.0.1", std::to_string(port),
                                                      http::testing::clientOptions());
  if (!conn) {
    out.err = conn.error();
    co_return out;
  }
  http::ClientRequest req;
  req.method = "POST";
  req.path = "/v1/stream";
  req.authority = "127.0.0.1:" + std::to_string(port);
  req.headers.add("Authorization", "Bearer " + kToken);
  req.headers.add("Content-Type", "application/octet-stream");
  req.hasBody = true;
  if (shape) shape(req);
  auto ex = co_await (*conn)->start(ctx, req);
  if (!ex) {
    out.err = ex.error();
    co_return out;
  }
  auto resp = co_await (*ex)->response();
  if (!resp) {
    out.err = resp.error();
    co_return out;
  }
  out.status = resp->status;
  out.headers = resp->headers;
  if (resp->status != 200) {
    auto all = co_await http::testing::readAll(resp->body);
    if (all) out.body = *all;
  }
  (*conn)->close();
  co_return out;
}

}  // namespace marlevo::tunnel::testing
