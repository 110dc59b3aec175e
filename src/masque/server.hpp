// The exit end of CONNECT-IP: the request handler that admits one session
// per QUIC connection. The exit serves it with http::h3::ServeObserved,
// whose watchdog closes a connection that has not started a session by its
// first 30-second tick.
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
//   4. no connAdmission (no watchdog) or no QUIC datagrams:
//      "quic_datagrams_missing";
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

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/netaddr.hpp"
#include "http/h3/server.hpp"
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

struct HandlerOptions {
  // The client's SETTINGS, and the response with the first capsules.
  std::chrono::steady_clock::duration settingsTimeout = std::chrono::seconds(12);
  std::chrono::steady_clock::duration announceTimeout = std::chrono::seconds(12);
};

// `fallback` null: requests that are not sessions get 404 "404 page not
// found". `reject` may be null.
http::HandlerPtr NewObservedHandler(http::HandlerPtr fallback, AdmitFunc admit, carrier::SessionFunc session,
                                    RejectFunc reject, HandlerOptions options = {});

}  // namespace marlevo::masque
