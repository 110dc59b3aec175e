// The exit end of CONNECT-IP: the HTTP/3 service on the exit's UDP socket
// and the request handler that admits one session per QUIC connection.
//
// Service: every new client's address is validated with a Retry; live
// connections above the limit are refused ("connection_limit"); a
// connection whose handshake timed out or ended in a TLS alert is reported
// ("handshake_timeout", "tls_handshake"). A watchdog closes a connection
// that has not started a session by its first 30-second tick.
//
// Handler, per request, in order (a refusal is reported with its reason and
// never reaches the session function; "fallback" hands the request to the
// fallback handler):
//   1. not CONNECT to "/.well-known/masque/ip/*/*/": fallback, no report;
//   2. not extended CONNECT "connect-ip" over HTTP/3 with TLS 1.3 and "h3",
//      "Capsule-Protocol" "?1" and no "Content-Encoding":
//      "request_profile";
//   3. a TLS server name other than the request's host:
//      "authority_mismatch";
//   4. no admission state or no QUIC datagrams: "quic_datagrams_missing";
//   5. the client's SETTINGS within 12 s ("settings_timeout": the stream is
//      cancelled without a response) with HTTP datagrams
//      ("http_datagrams_missing");
//   6. admission: 409, 429 and 503 answered with "Cache-Control"
//      "no-store"; 200 with a usable assignment ("assignment_unavailable")
//      on a connection without a session ("connection_busy", 409); any
//      other status: fallback;
//   7. 200 with the lease headers and "Capsule-Protocol" "?1", flushed
//      ("stream_open"), then ADDRESS_ASSIGN and ROUTE_ADVERTISEMENT
//      ("profile_announcement"), all within 12 s;
//   8. the session function with the stream; its end closes the stream and
//      with it the whole QUIC connection.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/netaddr.hpp"
#include "http/h3.hpp"
#include "quic/udp.hpp"
#include "tls/tls.hpp"
#include "carrier/admission.hpp"

namespace marlevo::masque {

// The exit's answer to one request's credentials.
struct Admitted {
  // 200: admitted; 409, 429, 503: busy; anything else: not a session.
  int status = 404;
  Context session = Context::background();
  std::string peerID;
  std::vector<IPAddr> addresses;
  // Runs once when the handler returns (may be null).
  std::function<void()> release;
};
using AdmitFunc = std::function<Admitted(const http::Request& request)>;

// Per QUIC connection: 0 idle, 1 a session runs, -1 closing. Changes only
// by compare-and-swap, so a watchdog close and an admission never both win.
struct connAdmission {
  std::weak_ptr<quic::Connection> conn;
  std::atomic<std::int32_t> active{0};
};
using connectionKey = std::shared_ptr<connAdmission>;

struct ServeOptions {
  quic::TransportConfig transport = {};
  std::chrono::steady_clock::duration watchdog = std::chrono::seconds(30);
  // Retry token clock (tests); the system clock when null.
  const Clock* clock = nullptr;
};

// Serves HTTP/3 on `socket` until ctx ends; the socket is closed when it
// returns. Errors: "UDP socket required", "invalid HTTP/3 server
// configuration" (no TLS, no handler, limit below 1), a listen failure, or
// the serving error when ctx has not ended.
asio::awaitable<Status> ServeObserved(Context ctx, std::shared_ptr<quic::UdpSocket> socket,
                                      std::optional<tls::ServerContext> tls, http::HandlerPtr handler, int limit,
                                      carrier::RejectFunc reject, ServeOptions options = {});

// The per-connection context hook: stores the connAdmission and starts the
// watchdog.
Context trackConnection(Context base, const std::shared_ptr<quic::Connection>& conn,
                        std::chrono::steady_clock::duration tick = std::chrono::seconds(30));

struct HandlerOptions {
  // The client's SETTINGS, and the response with the first capsules.
  std::chrono::steady_clock::duration settingsTimeout = std::chrono::seconds(12);
  std::chrono::steady_clock::duration announceTimeout = std::chrono::seconds(12);
};

// `fallback` null: requests that are not sessions get 404 "404 page not
// found". `reject` may be null.
http::HandlerPtr NewObservedHandler(http::HandlerPtr fallback, AdmitFunc admit, carrier::SessionFunc session,
                                    carrier::RejectFunc reject, HandlerOptions options = {});

}  // namespace marlevo::masque
