#include "carrier/admission.hpp"

#include <vector>

#include "carrier/protocol.hpp"

namespace marlevo::carrier {

namespace errs {

const Error& credentialRejected() {
  static const Error e = Error::make("credential rejected");
  return e;
}
const Error& credentialExpired() {
  static const Error e = wrap(credentialRejected(), "expired");
  return e;
}
const Error& credentialRevoked() {
  static const Error e = wrap(credentialRejected(), "revoked");
  return e;
}
const Error& keySessionLimit() {
  static const Error e = Error::make("concurrent session limit reached for this key");
  return e;
}
const Error& addressStateUnavailable() {
  static const Error e = Error::make("session address safety state unavailable");
  return e;
}
const Error& addressPoolExhausted() {
  static const Error e = Error::make("session address pool exhausted");
  return e;
}
const Error& peerBusy() {
  static const Error e = Error::make("peer already has an active session");
  return e;
}

}  // namespace errs

Refusal refusalFor(const Error& err) {
  if (is(err, errs::keySessionLimit())) return {reasons::keySessionLimit, 429, true, {}};
  if (is(err, errs::addressStateUnavailable())) return {reasons::addressStateUnavailable, 503, false, {}};
  if (is(err, errs::addressPoolExhausted())) {
    return {reasons::addressPoolFull, 503, true, "session addresses unavailable"};
  }
  if (is(err, errs::peerBusy())) return {reasons::peerBusy, 409, true, "session already active"};
  if (is(err, errs::credentialExpired())) return {reasons::credentialExpired, 0, false, {}};
  return {reasons::credentialsRejected, 0, false, {}};
}

std::expected<Admission, Refusal> AdmitRequest(Admitter& registry, const http::Request& request) {
  if (!VersionMatches(request.headers, registry.Dynamic())) return std::unexpected(Refusal{reasons::protocolVersion, 0, false, {}});
  std::vector<std::string> auth;
  for (std::string_view v : request.headers.values("Authorization")) auth.emplace_back(v);
  if (auth.size() != 1) return std::unexpected(Refusal{reasons::credentialsRejected, 0, false, {}});
  auto admitted = registry.Admit(request.context, auth);
  if (!admitted) return std::unexpected(refusalFor(admitted.error()));
  return std::move(*admitted);
}

}  // namespace marlevo::carrier
