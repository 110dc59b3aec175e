// Reading a client bundle ("marlevo-client-v1": a profile and the PEM text
// of the certificates it trusts), or a bare profile with its trust supplied
// beside it, into a launch request. Every refusal is one of errs::profile(),
// trust(), dial() or dns(), and names nothing of the input.
//
// In order:
//   1. sizes: input and trust override at most 1 MiB, dial override 256
//      bytes, DNS override 1024 bytes;
//   2. a strict object of the profile's keys and the bundle's three;
//   3. a bundle has exactly "format", "profile" and "trust_pem" (and takes
//      no trust override); otherwise the input is the profile;
//   4. the profile: a strict object of its eleven keys, decoded;
//   5. trust_file and trust PEM both present or both absent, and the PEM
//      certificates only (trust);
//   6. an https origin with a host;
//   7. the dial address: the profile's, or an IP-literal origin's own
//      address and port (443 by default), which only a plain HTTP/2 profile
//      may leave implicit;
//   8-9. an override must agree with it; literal IP, non-zero port, no zone
//      (dial);
//   10. DNS: the override's global unicast addresses of the profile's
//      families, at most 4 (dns); else 1.1.1.1 and 2606:4700:4700::1111 for
//      the families the profile has;
//   11. the legacy managed endpoint's upgrade;
//   12. the request must pass ParseLaunch.
#pragma once

#include <string_view>

#include "bundle/launch.hpp"

namespace marlevo::bundle {

inline constexpr std::string_view kFormat = "marlevo-client-v1";
inline constexpr std::size_t kMaxInput = 1 << 20;
inline constexpr std::size_t kMaxTrustOverride = 1 << 20;
inline constexpr std::size_t kMaxDialOverride = 256;
inline constexpr std::size_t kMaxDNSOverride = 1024;

// The overrides are empty when not given; this program never gives them.
Result<LaunchRequest> Prepare(std::string_view input, std::string_view trustPEM = {},
                              std::string_view dialAddress = {}, std::string_view dns = {});

}  // namespace marlevo::bundle
