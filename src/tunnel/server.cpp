#include "tunnel/server.hpp"

#include <chrono>

#include "carrier/protocol.hpp"
#include "tunnel/stream.hpp"

namespace marlevo::tunnel {

namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";
constexpr std::uint16_t kTLS13 = 0x0304;

struct Release {
  std::function<void()> fn;
  ~Release() {
    if (fn) fn();
  }
};

class observedRegistryHandler final : public http::Handler {
 public:
  observedRegistryHandler(std::shared_ptr<carrier::Admitter> registry, carrier::SessionFunc session,
                          RejectFunc reject, http::HandlerPtr fallback)
      : registry_(std::move(registry)),
        session_(std::move(session)),
        reject_(std::move(reject)),
        fallback_(std::move(fallback)) {}

  asio::awaitable<void> serve(http::ResponseWriter& w, http::Request& r) override {
    if (r.method != "POST" || r.target != carrier::kStreamPath) co_return co_await fallback_->serve(w, r);
    const auto& tls = r.tls();
    if (r.version != http::Version::http2 || !tls || tls->version < kTLS13 || tls->alpn != "h2" ||
        r.headers.value("Content-Type") != kOctetStream) {
      report(carrier::reasons::requestProfile);
      co_return co_await fallback_->serve(w, r);
    }

    auto admitted = carrier::AdmitRequest(*registry_, r);
    if (!admitted) {
      const carrier::Refusal& f = admitted.error();
      report(f.reason);
      if (f.status == 0) co_return co_await fallback_->serve(w, r);
      if (f.noStore) w.header().set("Cache-Control", "no-store");
      if (!f.text.empty()) {
        co_await http::writeError(w, f.text, f.status);
      } else {
        w.writeHeader(f.status);
      }
      co_return;
    }
    Release release{std::move(admitted->release)};
    http::keepConnection(r);

    // A session lives as long as it lives, not as long as the server's
    // request timeouts allow.
    if (!w.setReadDeadline(std::nullopt) || !w.setWriteDeadline(std::nullopt)) {
      report(carrier::reasons::streamDeadline);
      co_await http::writeError(w, "session unavailable", 503);
      co_return;
    }
    carrier::SetAssignmentHeaders(w.header(), admitted->session);
    w.header().set("Content-Type", kOctetStream);
    w.header().set("Cache-Control", "no-store");
    w.writeHeader(200);
    Status flushed = co_await w.flush();
    if (!flushed) {
      report(carrier::reasons::streamOpen);
      co_return;
    }

    Context sessionCtx = admitted->session.child();
    StreamParts parts;
    parts.reader = r.body.get();
    parts.writer = &w;
    parts.flush = [&w]() { return w.flush(); };
    parts.shutdown = [sessionCtx, body = r.body] {
      sessionCtx.cancel();
      body->close();
    };
    parts.abortWrite = [&w] { w.setWriteDeadline(std::chrono::steady_clock::now() - std::chrono::seconds(1)); };
    auto stream = std::make_shared<packetStream>(std::move(parts));
    // The end of the session's context (expiry, revocation, the client
    // going away) ends the stream too.
    Registration onEnd = sessionCtx.onDone([weak = std::weak_ptr<packetStream>(stream)] {
      if (auto s = weak.lock()) s->Close();
    });
    try {
      co_await session_(sessionCtx, admitted->peerID, stream);
    } catch (...) {
    }
    onEnd.reset();
    stream->Close();
    // The writer and the body belong to this request: nothing may use them
    // once the handler returns.
    co_await stream->drain();
    sessionCtx.cancel();
  }

 private:
  void report(std::string_view reason) const {
    if (reject_) reject_(reason);
  }

  std::shared_ptr<carrier::Admitter> registry_;
  carrier::SessionFunc session_;
  RejectFunc reject_;
  http::HandlerPtr fallback_;
};

}  // namespace

Result<http::HandlerPtr> NewObservedRegistryHandler(std::shared_ptr<carrier::Admitter> registry,
                                                    carrier::SessionFunc session, RejectFunc reject,
                                                    http::HandlerPtr fallback) {
  if (!registry || !session) return fail("registry and session handler required");
  if (!fallback) fallback = http::notFoundHandler();
  return std::make_shared<observedRegistryHandler>(std::move(registry), std::move(session), std::move(reject),
                                                   std::move(fallback));
}

}  // namespace marlevo::tunnel
