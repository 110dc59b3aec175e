// The launch request: what a launcher hands to the tunnel once a bundle has
// been read (the profile, the trust anchors as text, the literal address to
// dial and the DNS servers for inside the tunnel), and the parser that checks
// one and turns it into the client's connection options.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "client/options.hpp"
#include "config/managed.hpp"
#include "core/netaddr.hpp"
#include "profile/profile.hpp"

namespace marlevo::bundle {

// The DNS servers when a request names none, by the profile's families.
inline const IPAddr kDefaultDNS4 = IPAddr::v4(1, 1, 1, 1);
inline const IPAddr kDefaultDNS6 =
    IPAddr::v6({0x26, 0x06, 0x47, 0x00, 0x47, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x11, 0x11});
inline constexpr std::size_t kMaxDNS = 4;

struct LaunchRequest {
  profile::Client profile;
  // Empty: the system's roots.
  std::string trustPEM;
  // Literal IP:port.
  std::string dialAddress;
  // At most kMaxDNS; "dns" is left out of the JSON when empty.
  std::vector<IPAddr> dns;

  // Moves a profile of the legacy managed deployment to its new endpoint
  // (config::UpgradeManagedEndpoint with this request's dial address and
  // trust); the request then dials the profile's new address. True when it
  // changed anything.
  bool UpgradeManaged(const config::ManagedEndpoint& legacy = config::legacyManagedEndpoint());
};

// {"profile":...,"trust_pem":...,"dial_address":...,"dns":[...]}
std::string writeLaunch(const LaunchRequest& request);

// What a checked request gives the client.
struct Launch {
  client::Options options;
  std::vector<IPAddr> dns;
  int mtu = 0;
};

// Checks a serialised request; every failure is errs::profile().
// `allowEmptyTrust`: a profile without a trust file may come with no trust
// PEM and then uses the system's roots. `probe`: the token may be absent.
Result<Launch> parseLaunch(std::string_view data, bool allowEmptyTrust, bool probe);
// For a tunnel: the token must be valid.
Result<Launch> ParseLaunch(std::string_view data);
// For a server probe: a token may be absent (a present one must be valid).
Result<Launch> ParseProbe(std::string_view data);

}  // namespace marlevo::bundle
