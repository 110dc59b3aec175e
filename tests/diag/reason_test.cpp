// Every kind of error the exit can meet, mapped to its reason code: the
// chain is searched, and the first rule in order wins.
#include "diag/reason.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "carrier/admission.hpp"
#include "carrier/errors.hpp"
#include "config/live.hpp"
#include "http/http.hpp"
#include "netdev/pair.hpp"
#include "netdev/router.hpp"
#include "profile/profile.hpp"
#include "quic/errors.hpp"

namespace marlevo::diag {
namespace {

Error quicError(bool application, bool remote) {
  return quic::transportError(quic::TransportError{0x100, application, remote, "reason text"});
}

TEST(SafeReason, EveryRuleInOrder) {
  struct Case {
    const char* name;
    Error err;
    std::string_view want;
  };
  const Case cases[] = {
      {"no error", Error{}, "completed"},
      {"expired credential", wrapPrefix("session", carrier::errs::credentialExpired()), "credential_expired"},
      {"revoked credential", carrier::errs::credentialRevoked(), "credential_revoked"},
      {"router stopped", netdev::errs::routerStopped(), "router_stopped"},
      {"peer busy at admission", carrier::errs::peerBusy(), "peer_busy"},
      {"peer busy at the router", netdev::errs::peerActive(), "peer_busy"},
      {"cancelled", errs::canceled(), "canceled"},
      {"permission denied", Error::fromErrno(EACCES, "open /dev/net/tun"), "permission_denied"},
      {"not permitted", Error::fromErrno(EPERM, "ioctl"), "permission_denied"},
      {"no such file", Error::fromErrno(ENOENT, "open server.json"), "missing_file_or_device"},
      {"insecure profile", profile::errs::notPrivate(), "insecure_config_file"},
      {"profile too large", profile::errs::tooLarge(), "config_too_large"},
      {"bad TLS material", profile::profileError(Error::make("x"), profile::errs::invalidTLSMaterial()),
       "tls_credentials_invalid"},
      {"restart needed", profile::profileError(config::errs::restartPeers(), profile::errs::requiresRestart()),
       "restart_required"},
      {"identity changed",
       profile::profileError(config::errs::namesNotCovered(), config::errs::certificateIdentityChanged()),
       "certificate_identity_changed"},
      {"lifetime extended", config::errs::expiredLifetimeExtension(), "expired_lifetime_extended"},
      {"address in use", Error::fromErrno(EADDRINUSE, "listen"), "address_in_use"},
      {"address unavailable", Error::fromErrno(EADDRNOTAVAIL, "bind"), "address_unavailable"},
      {"device busy", Error::fromErrno(EBUSY, "attach"), "device_busy"},
      {"no device", Error::fromErrno(ENODEV, "attach"), "device_unavailable"},
      {"descriptors", Error::fromErrno(EMFILE, "accept"), "descriptor_limit"},
      {"system descriptors", Error::fromErrno(ENFILE, "accept"), "descriptor_limit"},
      {"end of stream", errs::eof(), "peer_eof"},
      {"cut stream", http::errs::unexpectedEOF(), "peer_eof"},
      {"reset", Error::fromErrno(ECONNRESET, "read"), "peer_reset"},
      {"broken pipe", Error::fromErrno(EPIPE, "write"), "peer_reset"},
      {"QUIC idle", quic::errs::idleTimeout(), "idle_timeout"},
      {"system timeout", Error::fromErrno(ETIMEDOUT, "connect"), "timeout"},
      {"write deadline", http::errs::deadline(), "timeout"},
      {"QUIC handshake timeout", quic::errs::handshakeTimeout(), "timeout"},
      {"peer's application close", quicError(true, true), "peer_closed"},
      {"our application close", quicError(true, false), "quic_transport"},
      {"transport close", quicError(false, true), "quic_transport"},
      {"closed", errs::closed(), "closed"},
      {"server closed", http::errs::serverClosed(), "closed"},
      {"policy", wrap(carrier::ErrPolicyRejected(), "anything"), "protocol_policy"},
      {"anything else", Error::make("10.77.0.2 said no"), "stream_io"},
      // Order: a wrapped expiry wins over the cancellation it rides on.
      {"expiry over cancellation", join(errs::canceled(), carrier::errs::credentialExpired()), "credential_expired"},
  };
  for (const Case& c : cases) EXPECT_EQ(safeReason(c.err, "stream_io"), c.want) << c.name;
}

}  // namespace
}  // namespace marlevo::diag
