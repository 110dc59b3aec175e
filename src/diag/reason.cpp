#include "diag/reason.hpp"

#include <cerrno>
#include <system_error>

#include "carrier/admission.hpp"
#include "carrier/errors.hpp"
#include "config/live.hpp"
#include "core/context.hpp"
#include "http/http.hpp"
#include "netdev/pair.hpp"
#include "netdev/router.hpp"
#include "profile/profile.hpp"
#include "quic/errors.hpp"

namespace marlevo::diag {

namespace {

bool hasCode(const Error& err, std::initializer_list<int> codes) {
  std::error_code c = systemCode(err);
  if (!c) return false;
  for (int e : codes) {
    if (c.value() == e && (c.category() == std::generic_category() || c.category() == std::system_category())) {
      return true;
    }
  }
  return false;
}

const quic::TransportError* quicError(const Error& err) {
  if (!is(err, quic::errs::transport())) return nullptr;
  return as<quic::TransportError>(err);
}

bool timedOut(const Error& err) {
  return hasCode(err, {ETIMEDOUT}) || is(err, http::errs::deadline()) || is(err, errs::deadlineExceeded()) ||
         is(err, quic::errs::handshakeTimeout());
}

}  // namespace

std::string_view safeReason(const Error& err, std::string_view fallback) {
  if (!err) return "completed";
  if (is(err, carrier::errs::credentialExpired())) return "credential_expired";
  if (is(err, carrier::errs::credentialRevoked())) return "credential_revoked";
  if (is(err, netdev::errs::routerStopped())) return "router_stopped";
  if (is(err, carrier::errs::peerBusy()) || is(err, netdev::errs::peerActive())) return "peer_busy";
  if (is(err, errs::canceled())) return "canceled";
  if (hasCode(err, {EACCES, EPERM})) return "permission_denied";
  if (hasCode(err, {ENOENT, ENXIO})) return "missing_file_or_device";
  if (is(err, profile::errs::notPrivate())) return "insecure_config_file";
  if (is(err, profile::errs::tooLarge())) return "config_too_large";
  if (is(err, profile::errs::invalidTLSMaterial())) return "tls_credentials_invalid";
  if (is(err, profile::errs::requiresRestart())) return "restart_required";
  if (is(err, config::errs::certificateIdentityChanged())) return "certificate_identity_changed";
  if (is(err, config::errs::expiredLifetimeExtension())) return "expired_lifetime_extended";
  if (hasCode(err, {EADDRINUSE})) return "address_in_use";
  if (hasCode(err, {EADDRNOTAVAIL})) return "address_unavailable";
  if (hasCode(err, {EBUSY})) return "device_busy";
  if (hasCode(err, {ENODEV})) return "device_unavailable";
  if (hasCode(err, {EMFILE, ENFILE})) return "descriptor_limit";
  if (is(err, errs::eof()) || is(err, http::errs::unexpectedEOF())) return "peer_eof";
  if (hasCode(err, {ECONNRESET, EPIPE})) return "peer_reset";
  if (is(err, quic::errs::idleTimeout())) return "idle_timeout";
  if (timedOut(err)) return "timeout";
  const quic::TransportError* q = quicError(err);
  if (q && q->application && q->remote) return "peer_closed";
  if (q) return "quic_transport";
  if (is(err, errs::closed()) || is(err, http::errs::serverClosed())) return "closed";
  if (is(err, carrier::ErrPolicyRejected())) return "protocol_policy";
  return fallback;
}

}  // namespace marlevo::diag
