#include "masque/server.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "http/headers.hpp"
#include "masque/errors.hpp"
#include "masque/stream.hpp"
#include "masque/wire.hpp"
#include "carrier/protocol.hpp"

namespace marlevo::masque {

namespace {

using namespace asio::experimental::awaitable_operators;

namespace reasons {
constexpr std::string_view requestProfile = "request_profile";
constexpr std::string_view authorityMismatch = "authority_mismatch";
constexpr std::string_view quicDatagramsMissing = "quic_datagrams_missing";
constexpr std::string_view settingsTimeout = "settings_timeout";
constexpr std::string_view httpDatagramsMissing = "http_datagrams_missing";
constexpr std::string_view assignmentUnavailable = "assignment_unavailable";
constexpr std::string_view connectionBusy = "connection_busy";
constexpr std::string_view profileAnnouncement = "profile_announcement";
}  // namespace reasons

// The request's host without port and brackets.
std::string_view requestHost(std::string_view authority) {
  if (authority.starts_with('[')) {
    auto end = authority.find(']');
    return end == std::string_view::npos ? authority : authority.substr(1, end - 1);
  }
  auto colon = authority.rfind(':');
  return colon == std::string_view::npos ? authority : authority.substr(0, colon);
}

class observedHandler final : public http::Handler {
 public:
  observedHandler(http::HandlerPtr fallback, AdmitFunc admit, carrier::SessionFunc session,
                  RejectFunc reject, HandlerOptions options)
      : fallback_(fallback ? std::move(fallback) : http::notFoundHandler()),
        admit_(std::move(admit)),
        session_(std::move(session)),
        reject_(std::move(reject)),
        options_(options) {}

  asio::awaitable<void> serve(http::ResponseWriter& w, http::Request& r) override {
    // 1. Not a CONNECT-IP request at all.
    if (r.method != "CONNECT" || r.target != carrier::kConnectIPPath) {
      co_await fallback_->serve(w, r);
      co_return;
    }
    // 2. The request profile.
    auto* h3w = dynamic_cast<http::h3::ResponseWriter*>(&w);
    const auto& tls = r.tls();
    bool profileOK = h3w && admit_ && session_ && h3w->protocol() == kProtocol &&
                     r.version == http::Version::http3 && tls && tls->handshakeComplete &&
                     tls->version == TLS1_3_VERSION && tls->alpn == "h3" &&
                     capsuleHeader(r.headers.value("capsule-protocol")) && !r.headers.has("content-encoding");
    if (!profileOK) {
      co_await refuse(w, r, reasons::requestProfile);
      co_return;
    }
    // 3. The name the client asked TLS for is the request's host.
    if (!tls->serverName.empty() && !http::equalFold(tls->serverName, requestHost(r.authority))) {
      co_await refuse(w, r, reasons::authorityMismatch);
      co_return;
    }
    // 4. This connection can carry a session.
    const http::h3::connectionKey* adm = r.context.value<http::h3::connectionKey>();
    if (!adm || !*adm || !h3w->quicConnection()->peerSupportsDatagrams()) {
      co_await refuse(w, r, reasons::quicDatagramsMissing);
      co_return;
    }
    // 5. The client's SETTINGS.
    Context waitCtx = r.context.withTimeout(options_.settingsTimeout);
    auto settings = co_await h3w->waitPeerSettings(waitCtx);
    if (!settings) {
      if (r.context.done()) co_return;
      if (waitCtx.done()) {
        report(reasons::settingsTimeout);
        h3w->reset(http::h3::kH3RequestCancelled);
        co_return;
      }
      co_return;  // the connection ended
    }
    if (!settings->h3Datagram()) {
      co_await refuse(w, r, reasons::httpDatagramsMissing);
      co_return;
    }
    // 6. Admission.
    Admitted admitted = admit_(r);
    struct Release {
      std::function<void()> fn;
      ~Release() {
        if (fn) fn();
      }
    } release{std::move(admitted.release)};
    switch (admitted.status) {
      case 409:
      case 429:
      case 503:
        w.header().set("Cache-Control", "no-store");
        w.writeHeader(admitted.status);
        co_return;
      case 200:
        break;
      default:
        co_await fallback_->serve(w, r);
        co_return;
    }
    if (admitted.session.done() || !validAddresses(admitted.addresses)) {
      co_await refuse(w, r, reasons::assignmentUnavailable);
      co_return;
    }
    std::int32_t idle = 0;
    if (!(*adm)->active.compare_exchange_strong(idle, 1)) {
      report(reasons::connectionBusy);
      w.writeHeader(409);
      co_return;
    }
    // 7. Admitted: a full exit never ends this connection to make room.
    h3w->quicConnection()->keep();
    Profile profile = newProfile(std::move(admitted.addresses));
    carrier::SetAssignmentHeaders(w.header(), admitted.session);
    w.header().set("Capsule-Protocol", "?1");
    w.writeHeader(200);
    std::weak_ptr<quic::Connection> qc = h3w->quicConnection();
    Wire wire{.capsules = std::make_shared<CapsuleReader>(*r.body), .writer = &w, .datagrams = h3w, .keep = r.body};
    auto s = stream::make(admitted.session, std::move(wire), profile, true, [qc] {
      auto c = qc.lock();
      if (!c) return;
      asio::post(c->executor(), [c] { c->close(0); });
    });
    struct CloseStream {
      std::shared_ptr<stream> s;
      ~CloseStream() { (void)s->Close(); }
    } closer{s};
    // 8. The response head and the profile, within the limit.
    (void)w.setWriteDeadline(std::chrono::steady_clock::now() + options_.announceTimeout);
    Status flushed = co_await w.flush();
    if (!flushed) {
      report(carrier::reasons::streamOpen);
      co_return;
    }
    Bytes announce = capsule(kAddressAssign, assignValue(profile));
    Bytes routes = capsule(kRouteAdvertisement, profile.routes);
    announce.insert(announce.end(), routes.begin(), routes.end());
    auto wrote = co_await w.write(announce);
    if (!wrote) {
      report(reasons::profileAnnouncement);
      co_return;
    }
    (void)w.setWriteDeadline(std::nullopt);
    // 9. The session, beside the capsule loop; whichever ends first ends
    // the stream and so the other.
    auto run = [](std::shared_ptr<stream> st, carrier::SessionFunc fn, std::string peer) -> asio::awaitable<void> {
      Context sc = st->context();
      Status ended = co_await fn(sc, std::move(peer), st);
      (void)ended;
      (void)st->Close();
    };
    auto sessionTask = run(s, session_, std::move(admitted.peerID));
    auto controlTask = s->controls();
    co_await (std::move(sessionTask) && std::move(controlTask));
  }

 private:
  asio::awaitable<void> refuse(http::ResponseWriter& w, http::Request& r, std::string_view reason) {
    report(reason);
    co_await fallback_->serve(w, r);
  }
  void report(std::string_view reason) {
    if (reject_) reject_(reason);
  }

  http::HandlerPtr fallback_;
  AdmitFunc admit_;
  carrier::SessionFunc session_;
  RejectFunc reject_;
  HandlerOptions options_;
};

}  // namespace

http::HandlerPtr NewObservedHandler(http::HandlerPtr fallback, AdmitFunc admit, carrier::SessionFunc session,
                                    RejectFunc reject, HandlerOptions options) {
  return std::make_shared<observedHandler>(std::move(fallback), std::move(admit), std::move(session),
                                           std::move(reject), options);
}

}  // namespace marlevo::masque
