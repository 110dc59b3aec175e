#include "bundle/prepare.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include <boost/url/parse.hpp>

#include "bundle/errors.hpp"
#include "bundle/strict.hpp"
#include "config/provision.hpp"
#include "core/json.hpp"

namespace marlevo::bundle {

namespace {

constexpr std::array<std::string_view, 11> kProfileKeys = {
    "origin", "token", "transport", "interface", "trust_file", "dial_address",
    "ech_config_list", "require_ech", "mtu", "addresses", "dynamic_address"};
constexpr std::array<std::string_view, 14> kInputKeys = {
    "origin", "token", "transport", "interface", "trust_file", "dial_address", "ech_config_list",
    "require_ech", "mtu", "addresses", "dynamic_address", "format", "profile", "trust_pem"};
constexpr std::uint16_t kDefaultPort = 443;

static_assert(kFormat == config::kBundleFormat, "provision writes the format this reader reads");

Result<std::string> decodeString(std::string_view raw) {
  auto v = json::parse(raw);
  if (!v || !v->is_string()) return fail(errs::profile());
  return std::string(v->as_string());
}

struct Origin {
  std::string host;  // without brackets
  std::string port;  // empty when not given
};

// Scheme "https" and a host; the finer rules are ParseLaunch's.
Result<Origin> httpsOrigin(std::string_view text) {
  auto u = boost::urls::parse_uri(text);
  if (!u || u->scheme_id() != boost::urls::scheme::https) return fail(errs::profile());
  Origin o;
  o.host = u->host_type() == boost::urls::host_type::ipv6 ? std::string(u->host_address()) : std::string(u->host());
  if (o.host.empty()) return fail(errs::profile());
  if (u->has_port()) o.port = std::string(u->port());
  return o;
}

// The address an IP-literal origin names; empty for a DNS name.
Result<std::string> originAddress(const Origin& origin) {
  auto ip = IPAddr::parse(origin.host);
  if (!ip) return std::string();
  std::uint16_t port = kDefaultPort;
  if (!origin.port.empty()) {
    unsigned n = 0;
    auto [p, ec] = std::from_chars(origin.port.data(), origin.port.data() + origin.port.size(), n);
    if (ec != std::errc{} || p != origin.port.data() + origin.port.size() || n < 1 || n > 65535) {
      return fail(errs::profile());
    }
    port = std::uint16_t(n);
  }
  return AddrPort(*ip, port).toString();
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

Result<std::vector<IPAddr>> dnsOverride(std::string_view text, bool has4, bool has6) {
  std::vector<IPAddr> out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ',' || isSpace(text[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && text[j] != ',' && !isSpace(text[j])) ++j;
    auto a = IPAddr::parse(text.substr(i, j - i));
    i = j;
    if (!a || !a->isGlobalUnicast() || a->is4In6() || !a->zone().empty() || (a->is4() ? !has4 : !has6)) {
      return fail(errs::dns());
    }
    if (std::find(out.begin(), out.end(), *a) == out.end()) out.push_back(*a);
  }
  if (out.empty() || out.size() > kMaxDNS) return fail(errs::dns());
  return out;
}

}  // namespace

Result<LaunchRequest> Prepare(std::string_view input, std::string_view trustOverride, std::string_view dialOverride,
                              std::string_view dnsText) {
  // 1. Sizes.
  if (input.size() > kMaxInput || trustOverride.size() > kMaxTrustOverride || dialOverride.size() > kMaxDialOverride ||
      dnsText.size() > kMaxDNSOverride) {
    return fail(errs::profile());
  }

  // 2-3. A bundle or a bare profile.
  auto outer = checkedObject(input, kInputKeys);
  if (!outer) return fail(outer.error());
  LaunchRequest rq;
  std::string_view profileText = input;
  if (outer->contains("format") || outer->contains("profile") || outer->contains("trust_pem")) {
    if (outer->size() != 3 || !outer->contains("format") || !outer->contains("profile") ||
        !outer->contains("trust_pem") || !trustOverride.empty()) {
      return fail(errs::profile());
    }
    auto format = decodeString(outer->at("format"));
    if (!format || *format != kFormat) return fail(errs::profile());
    auto trust = decodeString(outer->at("trust_pem"));
    if (!trust) return fail(trust.error());
    rq.trustPEM = std::move(*trust);
    profileText = outer->at("profile");
  } else {
    rq.trustPEM = std::string(trustOverride);
  }

  // 4. The profile.
  auto members = checkedObject(profileText, kProfileKeys);
  if (!members) return fail(members.error());
  if (auto ech = members->find("ech_config_list"); ech != members->end() && !decodeString(ech->second)) {
    return fail(errs::profile());
  }
  auto value = json::parse(profileText);
  if (!value || !profile::decode(*value, rq.profile)) return fail(errs::profile());
  profile::Client& p = rq.profile;

  // 5. Trust.
  if (p.trustFile.empty() != rq.trustPEM.empty()) return fail(errs::trust());
  if (!rq.trustPEM.empty() && !validPEM(rq.trustPEM)) return fail(errs::trust());

  // 6. The origin.
  auto origin = httpsOrigin(p.origin);
  if (!origin) return fail(origin.error());

  // 7-9. The dial address.
  std::string dial = p.dialAddress;
  if (dial.empty()) {
    if (!p.echConfigList.empty() || p.requireECH || (!p.transport.empty() && p.transport != profile::kTransportH2)) {
      return fail(errs::profile());
    }
    auto implicit = originAddress(*origin);
    if (!implicit) return fail(implicit.error());
    dial = std::move(*implicit);
  }
  if (!dialOverride.empty()) {
    if (!dial.empty() && dialOverride != dial) return fail(errs::dial());
    dial = std::string(dialOverride);
  }
  auto target = AddrPort::parse(dial);
  if (!target || target->port() == 0 || !target->addr().zone().empty()) return fail(errs::dial());

  // 10. DNS.
  bool has4 = std::any_of(p.addresses.begin(), p.addresses.end(), [](const IPAddr& a) { return a.is4(); });
  bool has6 = std::any_of(p.addresses.begin(), p.addresses.end(), [](const IPAddr& a) { return a.is6(); });
  std::string_view dnsTrimmed = dnsText;
  while (!dnsTrimmed.empty() && isSpace(dnsTrimmed.front())) dnsTrimmed.remove_prefix(1);
  while (!dnsTrimmed.empty() && isSpace(dnsTrimmed.back())) dnsTrimmed.remove_suffix(1);
  if (!dnsTrimmed.empty()) {
    auto dns = dnsOverride(dnsTrimmed, has4, has6);
    if (!dns) return fail(dns.error());
    rq.dns = std::move(*dns);
  } else {
    if (has4) rq.dns.push_back(kDefaultDNS4);
    if (has6) rq.dns.push_back(kDefaultDNS6);
  }

  // 11-12. The upgrade, then the whole request as a launcher would pass it.
  rq.dialAddress = std::move(dial);
  rq.UpgradeManaged();
  if (!ParseLaunch(writeLaunch(rq))) return fail(errs::profile());
  return rq;
}

}  // namespace marlevo::bundle
