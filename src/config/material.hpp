// Generators of fresh TLS and ECH material, and the host-name rule that
// every writer of profiles applies.
#pragma once

#include <string>
#include <string_view>

#include "core/encoding.hpp"
#include "core/error.hpp"
#include "profile/profile.hpp"

namespace marlevo::config {

// An IP literal without zone that is neither unspecified nor multicast, or a
// DNS name of at most 253 bytes in labels of 1..63 letters, digits and
// inner hyphens.
bool validHost(std::string_view host);

struct CertificatePEM {
  std::string certificate;  // one "CERTIFICATE" block
  std::string key;          // one "PRIVATE KEY" block (PKCS #8)
};
// A self-signed ECDSA P-256 certificate for `host`, valid from five minutes
// ago until one calendar year from now, for server authentication only.
Result<CertificatePEM> certificate(std::string_view host);

struct NewECHResult {
  profile::ECH ech;     // current key only; "public.pem" and "public-key.pem"
  Bytes configList;     // two-byte length and the one configuration
};
// A new X25519 ECH key with a random configuration ID for `publicName`.
Result<NewECHResult> newECH(std::string_view publicName);

}  // namespace marlevo::config
