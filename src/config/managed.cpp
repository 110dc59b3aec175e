#include "config/managed.hpp"

#include "core/encoding.hpp"
#include "core/netaddr.hpp"
#include "tls/crypto.hpp"

namespace marlevo::config {

namespace {

constexpr int kUpgradedPort = 9443;

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Exactly one "CERTIFICATE" block and nothing else.
Result<Bytes> singleCertificateDER(std::string_view pem) {
  constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view end = "-----END CERTIFICATE-----";
  pem = trim(pem);
  if (!pem.starts_with(begin) || !pem.ends_with(end)) return fail("not one certificate");
  std::string_view body = pem.substr(begin.size(), pem.size() - begin.size() - end.size());
  if (body.find("-----") != std::string_view::npos) return fail("not one certificate");
  std::string b64;
  for (char c : body) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') b64.push_back(c);
  }
  return base64Decode(b64);
}

}  // namespace

const ManagedEndpoint& legacyManagedEndpoint() {
  // A documentation-range address and the fingerprint of no real
  // certificate: this build ships no managed deployment of its own.
  static const ManagedEndpoint legacy{"192.0.2.10:8443",
                                      "0000000000000000000000000000000000000000000000000000000000000000"};
  return legacy;
}

bool UpgradeManagedEndpoint(profile::Client& client, std::string_view effectiveDial, std::string_view trustPEM) {
  return UpgradeManagedEndpoint(client, effectiveDial, trustPEM, legacyManagedEndpoint());
}

bool UpgradeManagedEndpoint(profile::Client& client, std::string_view effectiveDial, std::string_view trustPEM,
                            const ManagedEndpoint& legacy) {
  if (client.dynamicAddress || effectiveDial != legacy.endpoint) return false;
  std::string_view origin = client.origin;
  if (origin.ends_with('/')) origin.remove_suffix(1);
  if (origin != "https://" + std::string(legacy.endpoint)) return false;
  if (!client.dialAddress.empty() && client.dialAddress != legacy.endpoint) return false;
  static const Prefix managed = *Prefix::parse("10.77.0.0/23");
  if (client.addresses.size() != 1 || !managed.contains(client.addresses[0])) return false;
  auto der = singleCertificateDER(trustPEM);
  if (!der || hexEncode(tls::sha256(*der)) != legacy.fingerprint) return false;

  auto endpoint = AddrPort::parse(legacy.endpoint);
  if (!endpoint) return false;
  std::string upgraded = AddrPort(endpoint->addr(), kUpgradedPort).toString();
  client.dynamicAddress = true;
  client.dialAddress = upgraded;
  client.origin = "https://" + upgraded;
  return true;
}

}  // namespace marlevo::config
