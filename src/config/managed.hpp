// One-time migration of client profiles that point at the legacy managed
// deployment: such a client moves to leased addressing on the new port.
#pragma once

#include <string_view>

#include "profile/profile.hpp"

namespace marlevo::config {

// The legacy deployment as shipped in this build.
struct ManagedEndpoint {
  std::string_view endpoint;     // IPv4:8443
  std::string_view fingerprint;  // lower-case hex SHA-256 of the exit certificate's DER
};
const ManagedEndpoint& legacyManagedEndpoint();

// Changes `client` in memory and returns true when it names the legacy
// deployment: dial address (effective and stored), origin, one address in
// 10.77.0.0/23, and a trust file of exactly the pinned certificate.
bool UpgradeManagedEndpoint(profile::Client& client, std::string_view effectiveDial, std::string_view trustPEM);
bool UpgradeManagedEndpoint(profile::Client& client, std::string_view effectiveDial, std::string_view trustPEM,
                            const ManagedEndpoint& legacy);

}  // namespace marlevo::config
