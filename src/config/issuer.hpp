// The live state's side of issuance: the check of a profile's issuance
// settings against the exit's certificate, and the client bundle that
// answers an issued credential.
#pragma once

#include <optional>
#include <string>

#include "core/encoding.hpp"
#include "core/error.hpp"
#include "issuance/issuer.hpp"
#include "profile/profile.hpp"
#include "tls/cert.hpp"
#include "tls/tls.hpp"

namespace marlevo::config {

// The issuance settings of a starting exit, in this order: the origin
// (https, no user information, path, query or fragment, a valid host; a
// port 1..65535), the dial endpoint, that `serverCertificate` covers the
// origin's host, the subnet (a private IPv4 /23 or /24 apart from the dial
// address) and the socket path (absolute and clean). Errors are the
// issuer's (issuance::errs).
Status validateIssuance(const profile::IssuanceConfig& settings, const tls::Certificate& serverCertificate);

// The client bundle of an issued credential ("marlevo-client-v1", compact):
// the profile a client of this exit needs and the exit's server chain as
// trust. `server` gives the device, lease pool, HTTP/3 and issuance
// settings, `echConfig` the current ECH configuration when the exit has ECH,
// `tls` the server chain (its last certificate). A UUID issuance on an
// issuer with a subscription port points its client at that port, leased.
Result<std::string> bundleForIssued(const profile::Server& server, const std::optional<Bytes>& echConfig,
                                    const tls::ServerConfig& tls, const issuance::Issued& issued);

}  // namespace marlevo::config
