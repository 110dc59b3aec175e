#include "tunnel/admission.hpp"

namespace marlevo::tunnel::errs {

const Error& credentialRejected() {
  static const Error e = Error::New("credential rejected");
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
  static const Error e = Error::New("concurrent session limit reached for this key");
  return e;
}
const Error& addressStateUnavailable() {
  static const Error e = Error::New("session address safety state unavailable");
  return e;
}
const Error& addressPoolExhausted() {
  static const Error e = Error::New("session address pool exhausted");
  return e;
}
const Error& peerBusy() {
  static const Error e = Error::New("peer already has an active session");
  return e;
}

}  // namespace marlevo::tunnel::errs
