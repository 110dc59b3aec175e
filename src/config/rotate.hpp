// Staged changes of a running exit's credentials. Each command reads the
// server profile, computes the changed profile and writes it, with any new
// material, into a new private directory; nothing is changed in place. The
// operator reviews the directory, puts the staged profile where the exit
// reads it, and reloads the exit.
//
//   rotate-tls    a new exit certificate (with ECH also a new public-name
//                 certificate and ECH key; earlier ECH keys retire after
//                 the grace)
//   rotate-token  a new token for one static peer; its earlier tokens
//                 expire after the grace
//   revoke        one static peer disabled, all its tokens removed
//
// The directory is built in a hidden sibling, fsynced and renamed into
// place without replacing anything, so a failure or a crash leaves either
// the complete directory or nothing. The staged profile names its new
// certificate files by their absolute paths inside that directory.
#pragma once

#include <string>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/timefmt.hpp"
#include "profile/profile.hpp"
#include "tls/cert.hpp"

namespace marlevo::config {

namespace errs {
const Error& negativeECHOverlap();     // "negative ECH overlap"
const Error& renewalNeedsSelfSigned();  // "automatic renewal requires single-name self-signed certificates; ..."
const Error& tooManyLiveECHKeys();     // "retire a previous ECH key before starting another rotation"
const Error& negativeLifetime();       // "negative credential lifetime"
const Error& unknownPeer();            // "unknown peer ID"
const Error& peerNotRotatable();       // "cannot rotate a disabled or expired peer"
}  // namespace errs

// Files of a staging directory besides "server.json".
inline constexpr std::string_view kTrustFinalFile = "trust-final.pem";
inline constexpr std::string_view kTrustOverlapFile = "trust-overlap.pem";
inline constexpr std::string_view kECHConfigListFile = "ech-config-list.b64";
inline constexpr std::string_view kClientTokenFile = "client-token";

// rotate-tls: "exit.pem", "exit-key.pem", "trust-final.pem" (the new
// certificate), "trust-overlap.pem" (the old one, then the new one); with
// ECH also "public.pem", "public-key.pem" and "ech-config-list.b64". Every
// ECH key still ahead of its retirement is kept until at most now +
// `echGrace`, but not four of them.
Status StageTLSRotationWithGrace(const std::string& profilePath, const std::string& dir, Duration echGrace,
                                 const Clock& clock = systemClock());
// rotate-token: "client-token". The peer's earlier tokens are kept until at
// most now + `grace` (none with 0); the new one expires after `lifetime`
// (never with 0).
Status StageTokenRotation(const std::string& profilePath, const std::string& dir, const std::string& peerID,
                          Duration grace, Duration lifetime, const Clock& clock = systemClock());
// revoke: the staged profile only.
Status StageRevoke(const std::string& profilePath, const std::string& dir, const std::string& peerID,
                   const Clock& clock = systemClock());

// The one DNS name or IP address of a self-signed certificate, which a
// renewal gives its successor; errs::renewalNeedsSelfSigned() otherwise.
Result<std::string> generatedName(const tls::Certificate& cert);

}  // namespace marlevo::config
