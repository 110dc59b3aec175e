// The exit end of the HTTP/2 carrier: the handler that admits "POST
// /v1/stream" requests through the access registry and runs one session per
// admitted request.
//
// Per request, in order (a refused request is reported once with its reason
// and never reaches the session function; "fallback" hands the request
// unchanged to the fallback handler):
//   1. not POST, or a request URI other than "/v1/stream": fallback;
//   2. not HTTP/2 over TLS 1.3 with "h2" and "Content-Type"
//      "application/octet-stream": "request_profile", fallback;
//   3. the version header wrong for this exit (leasing or not):
//      "protocol_version", fallback;
//   4. not exactly one "Authorization" value: "credentials_rejected",
//      fallback;
//   5. Admit; a refusal is answered by its kind (see the table in
//      server.cpp);
//   6. the connection's read and write deadlines are cleared, the 200
//      response with the lease headers is flushed, and the session function
//      runs with a packet stream over the request body and the response;
//   7. when it returns the stream is closed and drained, and the admission
//      released.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/http.hpp"
#include "tunnel/admission.hpp"
#include "tunnel/protocol_version.hpp"
#include "tunnel/stream.hpp"

namespace marlevo::tunnel {

// Runs one admitted session; the session ends when it returns.
using SessionFunc = std::function<asio::awaitable<Status>(Context session, std::string peerID, StreamPtr stream)>;
// Receives the reason code of each refused request.
using RejectFunc = std::function<void(std::string_view reason)>;

namespace reasons {
inline constexpr std::string_view requestProfile = "request_profile";
inline constexpr std::string_view protocolVersion = "protocol_version";
inline constexpr std::string_view credentialsRejected = "credentials_rejected";
inline constexpr std::string_view credentialExpired = "credential_expired";
inline constexpr std::string_view keySessionLimit = "key_session_limit";
inline constexpr std::string_view addressStateUnavailable = "address_state_unavailable";
inline constexpr std::string_view addressPoolFull = "address_pool_full";
inline constexpr std::string_view peerBusy = "peer_busy";
inline constexpr std::string_view streamDeadline = "stream_deadline";
inline constexpr std::string_view streamOpen = "stream_open";
}  // namespace reasons

// How a refused admission is answered, by the kind of the registry's error
// (tested by identity through wrapping; the first match wins).
struct Refusal {
  std::string_view reason;
  int status = 0;         // 0: the fallback handler answers (404)
  bool noStore = false;   // "Cache-Control: no-store"
  std::string_view text;  // plain-text body; empty: none
};
Refusal refusalFor(const Error& err);

// `reject` may be null. At most one fallback; without one, every request
// that is not a tunnel is answered 404 "404 page not found". Errors:
// "registry and session handler required", "expected at most one fallback
// handler", "nil fallback handler".
Result<http::HandlerPtr> NewObservedRegistryHandler(std::shared_ptr<Admitter> registry, SessionFunc session,
                                                    RejectFunc reject, std::vector<http::HandlerPtr> fallback = {});

}  // namespace marlevo::tunnel
