#include "config/issuer.hpp"

#include <boost/url/parse.hpp>

#include "config/material.hpp"
#include "config/provision.hpp"
#include "config/staging.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "issuance/errors.hpp"

namespace marlevo::config {

namespace ierrs = issuance::errs;

namespace {

struct OriginParts {
  std::string host;  // without brackets
  bool bracketed = false;
};

// The origin's host, once the origin is a clean HTTPS origin.
Result<OriginParts> parseIssuerOrigin(std::string_view text) {
  if (text.find_first_of("?#") != std::string_view::npos) return fail(ierrs::needsHTTPSOrigin());
  auto u = boost::urls::parse_uri(text);
  if (!u || u->scheme_id() != boost::urls::scheme::https || u->has_userinfo() || !u->encoded_path().empty()) {
    return fail(ierrs::needsHTTPSOrigin());
  }
  OriginParts o;
  o.bracketed = u->host_type() == boost::urls::host_type::ipv6;
  o.host = o.bracketed ? std::string(u->host_address()) : std::string(u->host());
  if (!validHost(o.host)) return fail(ierrs::needsHTTPSOrigin());
  if (u->has_port() && !u->port().empty()) {
    std::string_view port = u->port();
    int value = 0;
    for (char c : port) {
      if (c < '0' || c > '9' || value > 65535) return fail(ierrs::invalidRequest());
      value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return fail(ierrs::invalidRequest());
  }
  return o;
}

bool validDialEndpoint(const AddrPort& dial) {
  const IPAddr& a = dial.addr();
  return dial.valid() && dial.port() != 0 && a.zone().empty() && !a.is4In6() && (a.isGlobalUnicast() || a.isLoopback());
}

}  // namespace

Status validateIssuance(const profile::IssuanceConfig& c, const tls::Certificate& serverCertificate) {
  auto origin = parseIssuerOrigin(c.origin);
  if (!origin) return fail(origin.error());
  if (!validDialEndpoint(c.dialAddress)) return fail(ierrs::invalidDialEndpoint());
  if (!serverCertificate || !serverCertificate.matchesHost(origin->host)) return fail(ierrs::originNotCertified());
  if (!managedIPv4Subnet(c.subnet) || c.subnet.contains(c.dialAddress.addr()) || c.socket.empty() ||
      c.socket.front() != '/' || cleanPath(c.socket) != c.socket) {
    return fail(ierrs::invalidSubnetOrSocket());
  }
  return {};
}

Result<std::string> bundleForIssued(const profile::Server& server, const std::optional<Bytes>& echConfig,
                                    const tls::ServerConfig& tls, const issuance::Issued& issued) {
  if (!server.issuance || tls.certificates().empty()) return fail(ierrs::invalidRequest());
  const profile::IssuanceConfig& settings = *server.issuance;

  std::string trust;
  for (const tls::Certificate& c : tls.certificates().back().chain) trust += c.pem();

  profile::Client client;
  client.device = server.device;
  client.transport = std::string(server.enableH3 ? profile::kTransportH3H2 : profile::kTransportH2);
  client.trustFile = "exit.pem";
  client.dynamicAddress = server.leasePool.has_value();
  if (echConfig) {
    client.requireECH = true;
    client.echConfigList.reserve(2 + echConfig->size());
    client.echConfigList.push_back(std::uint8_t(echConfig->size() >> 8));
    client.echConfigList.push_back(std::uint8_t(echConfig->size()));
    client.echConfigList.insert(client.echConfigList.end(), echConfig->begin(), echConfig->end());
  }
  client.origin = settings.origin;
  client.token = issued.record.token;
  client.dialAddress = settings.dialAddress.toString();
  if (issued.record.kind == issuance::Kind::fixedAddress) {
    client.addresses = {issued.record.address};
  } else {
    client.addresses = {IPAddr::v4(settings.subnet.masked().addr().v4HostOrder() + 2)};
  }

  // Subscription credentials live on the leasing exit that mirrors this one.
  if (issued.tokenSupplied && settings.subscriptionV2Port != 0) {
    auto origin = parseIssuerOrigin(settings.origin);
    if (!origin) return fail(origin.error());
    const std::string port = std::to_string(settings.subscriptionV2Port);
    client.origin = "https://" + joinHostPort(origin->host, port);
    client.dialAddress = AddrPort(settings.dialAddress.addr(), settings.subscriptionV2Port).toString();
    client.dynamicAddress = true;
  }
  return json::writeCompact(clientBundle(client, trust));
}

}  // namespace marlevo::config
