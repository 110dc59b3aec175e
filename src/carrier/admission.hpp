// What a carrier's exit handler asks of the exit's access control, the one
// admission both carriers run, and the reason codes and answers of its
// refusals. The access registry implements Admitter.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "carrier/endpoint.hpp"
#include "core/context.hpp"
#include "http/http.hpp"

namespace marlevo::carrier {

struct Admission {
  // Cancelled with the expired or revoked cause when the credential stops
  // admitting; carries the AddressLease in dynamic mode.
  Context session;
  std::string peerID;
  // Must run exactly once when the session ends; later calls do nothing.
  std::function<void()> release;
};

class Admitter {
 public:
  virtual ~Admitter() = default;
  // `authorization` holds every value of the request's Authorization header.
  virtual Result<Admission> Admit(const Context& request, std::span<const std::string> authorization) = 0;
  // True when sessions lease addresses from a pool.
  virtual bool Dynamic() const = 0;
};

namespace errs {
// "credential rejected"; the expired and revoked errors wrap it.
const Error& credentialRejected();
const Error& credentialExpired();        // "credential rejected: expired"
const Error& credentialRevoked();        // "credential rejected: revoked"
const Error& keySessionLimit();          // "concurrent session limit reached for this key"
const Error& addressStateUnavailable();  // "session address safety state unavailable"
const Error& addressPoolExhausted();     // "session address pool exhausted"
const Error& peerBusy();                 // "peer already has an active session"
}  // namespace errs

// Receives the reason code of each refused connection or request.
using RejectFunc = std::function<void(std::string_view reason)>;

// Runs one admitted session over `endpoint`; the session ends when it
// returns.
using SessionFunc = std::function<asio::awaitable<Status>(Context session, std::string peerID, EndpointPtr endpoint)>;

// The reason codes both carriers report.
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

// How a refused admission is answered.
struct Refusal {
  std::string_view reason;
  int status = 0;         // 0: not a session; the public site answers
  bool noStore = false;   // "Cache-Control: no-store"
  std::string_view text;  // plain-text body; empty: none
};

// The answer to the registry's error, by its kind (tested by identity
// through wrapping; the first match wins).
Refusal refusalFor(const Error& err);

// The admission of one tunnel request, the same on both carriers: the
// version header must suit the exit's mode ("protocol_version"), there must
// be exactly one Authorization value ("credentials_rejected"), and the
// registry decides on it.
std::expected<Admission, Refusal> AdmitRequest(Admitter& registry, const http::Request& request);

}  // namespace marlevo::carrier
