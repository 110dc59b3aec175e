#include "bundle/launch.hpp"

#include <algorithm>
#include <charconv>

#include "bundle/errors.hpp"
#include "bundle/strict.hpp"
#include "carrier/protocol.hpp"
#include "carrier/token.hpp"
#include "config/managed.hpp"
#include "core/json.hpp"
#include "split/addresses.hpp"
#include "tls/cert.hpp"

namespace marlevo::bundle {

namespace {

constexpr int kConnectIPMTU = 1280;
constexpr std::size_t kMaxConnectIPAddresses = 64;

Result<LaunchRequest> decodeLaunch(std::string_view data) {
  auto v = json::parse(data);
  if (!v) return fail(v.error());
  LaunchRequest r;
  json::ObjectReader reader(*v, "LaunchRequest");
  reader
      .custom("profile",
              [&](const json::Value& x) -> Status {
                if (x.is_null()) return {};
                return profile::decode(x, r.profile);
              })
      .field("trust_pem", r.trustPEM)
      .field("dial_address", r.dialAddress)
      .field("dns", r.dns);
  if (auto s = reader.finish(); !s) return fail(s.error());
  return r;
}

bool validPort(std::string_view text) {
  unsigned port = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  return ec == std::errc{} && p == text.data() + text.size() && port >= 1 && port <= 65535;
}

bool hasIPv4(const std::vector<IPAddr>& addresses) {
  return std::any_of(addresses.begin(), addresses.end(), [](const IPAddr& a) { return a.is4(); });
}

bool validAddresses(const profile::Client& p) {
  if (p.addresses.empty()) return false;
  if (p.dynamicAddress && (p.addresses.size() != 1 || !p.addresses[0].is4())) return false;
  for (auto it = p.addresses.begin(); it != p.addresses.end(); ++it) {
    if (!it->isGlobalUnicast() || it->is4In6() || !it->zone().empty()) return false;
    if (std::find(p.addresses.begin(), it, *it) != it) return false;  // a repeat
  }
  return true;
}

bool validDNS(const IPAddr& d) {
  return d.valid() && !d.is4In6() && d.zone().empty() && !d.isUnspecified() && !d.isMulticast();
}

}  // namespace

bool LaunchRequest::UpgradeManaged(const config::ManagedEndpoint& legacy) {
  if (!config::UpgradeManagedEndpoint(profile, dialAddress, trustPEM, legacy)) return false;
  dialAddress = profile.dialAddress;
  return true;
}

std::string writeLaunch(const LaunchRequest& r) {
  json::ObjectWriter w;
  w.put("profile", profile::encode(r.profile))
      .put("trust_pem", json::encode(r.trustPEM))
      .put("dial_address", json::encode(r.dialAddress))
      .putUnlessEmpty("dns", json::encodeAddrs(r.dns), r.dns.empty());
  return json::writeCompact(std::move(w).done());
}

Result<Launch> parseLaunch(std::string_view data, bool allowEmptyTrust, bool probe) {
  auto refused = [] { return fail(errs::profile()); };
  auto decoded = decodeLaunch(data);
  if (!decoded) return refused();
  LaunchRequest& rq = *decoded;
  rq.UpgradeManaged();
  const profile::Client& p = rq.profile;

  auto transport = profile::NormalizeTransport(p.transport);
  if (!transport || !p.device.Check()) return refused();
  if (!(probe && p.token.empty()) && !carrier::ValidToken(p.token)) return refused();

  std::optional<std::string> trust;
  if (p.trustFile.empty() && rq.trustPEM.empty()) {
    if (!allowEmptyTrust) return refused();
  } else {
    auto certs = tls::parseCertificates(rq.trustPEM);
    if (!certs || certs->empty()) return refused();
    trust = rq.trustPEM;
  }

  auto origin = carrier::parseOrigin(p.origin);
  if (!origin || !validPort(origin->port)) return refused();

  auto dial = AddrPort::parse(rq.dialAddress);
  if (!dial || dial->port() == 0 || dial->addr().is4In6()) return refused();
  const IPAddr& dialIP = dial->addr();
  if (!dialIP.isGlobalUnicast() && !dialIP.isLinkLocalUnicast() && !dialIP.isLoopback()) return refused();

  const bool ech = p.requireECH || !p.echConfigList.empty();
  if (ech && !framedECHConfigs(p.echConfigList)) return refused();
  if (profile::UsesConnectIP(*transport) &&
      (p.device.mtu != kConnectIPMTU || p.addresses.size() > kMaxConnectIPAddresses)) {
    return refused();
  }
  if (!p.dialAddress.empty()) {
    auto own = AddrPort::parse(p.dialAddress);
    if (!own || *own != *dial) return refused();
  } else if (ech || *transport != profile::kTransportH2) {
    return refused();
  }
  if (!validAddresses(p)) return refused();

  std::vector<IPAddr> dns = rq.dns;
  if (dns.empty()) dns.push_back(hasIPv4(p.addresses) ? kDefaultDNS4 : kDefaultDNS6);
  if (dns.size() > kMaxDNS || !std::all_of(dns.begin(), dns.end(), validDNS)) return refused();
  if (!split::ValidateAddresses(p.addresses, dns)) return refused();

  Launch out;
  client::Options& o = out.options;
  o.origin = p.origin;
  o.token = p.token;
  o.trustPEM = std::move(trust);
  o.dialAddress = dial->toString();
  o.requireECH = p.requireECH;
  if (!p.echConfigList.empty()) o.echConfigList = p.echConfigList;
  o.transport = *transport;
  o.assigned = p.addresses;
  o.dynamicAddress = p.dynamicAddress;
  out.dns = std::move(dns);
  out.mtu = p.device.mtu;
  return out;
}

Result<Launch> ParseLaunch(std::string_view data) { return parseLaunch(data, true, false); }
Result<Launch> ParseProbe(std::string_view data) { return parseLaunch(data, true, true); }

}  // namespace marlevo::bundle
