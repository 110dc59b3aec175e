#include "carrier/protocol.hpp"

#include <boost/url/parse.hpp>

#include "carrier/errors.hpp"

namespace marlevo::carrier {

namespace {

bool leasable(const IPAddr& a) { return a.is4() && a.isGlobalUnicast(); }

std::optional<IPAddr> onlyAddress(const http::Headers& h, std::string_view name) {
  if (h.count(name) != 1) return std::nullopt;
  auto a = IPAddr::parse(h.value(name));
  if (!a || !leasable(*a)) return std::nullopt;
  return *a;
}

}  // namespace

bool VersionMatches(const http::Headers& headers, bool leased) {
  std::size_t n = headers.count(kVersionHeader);
  if (!leased) return n == 0;
  return n == 1 && headers.value(kVersionHeader) == kLeaseVersion;
}

void SetAssignmentHeaders(http::Headers& headers, const Context& session) {
  auto a = SessionAssignment(session);
  if (!a) return;
  headers.set(kVersionHeader, kLeaseVersion);
  headers.set(kAddressHeader, a->address.toString());
  headers.set(kGatewayHeader, a->gateway.toString());
}

Result<AddressLease> ReadAddressLease(const http::Headers& headers) {
  auto address = onlyAddress(headers, kAddressHeader);
  auto gateway = onlyAddress(headers, kGatewayHeader);
  if (!address || !gateway || !VersionMatches(headers, true) || *address == *gateway) {
    return fail(errs::invalidLease());
  }
  return AddressLease{*address, *gateway};
}

Result<Origin> parseOrigin(std::string_view text) {
  if (text.find('#') != std::string_view::npos) return fail(errs::expectedHTTPSOrigin());
  auto u = boost::urls::parse_uri(text);
  if (!u) return fail(errs::expectedHTTPSOrigin());
  if (u->scheme_id() != boost::urls::scheme::https || u->has_userinfo() || u->has_query() || u->has_fragment()) {
    return fail(errs::expectedHTTPSOrigin());
  }
  auto path = u->encoded_path();
  if (!path.empty() && path != "/") return fail(errs::expectedHTTPSOrigin());
  Origin o;
  if (u->host_type() == boost::urls::host_type::ipv6) {
    o.host = std::string(u->host_address());
  } else {
    o.host = std::string(u->host());
  }
  if (o.host.empty()) return fail(errs::expectedHTTPSOrigin());
  o.port = u->has_port() && !u->port().empty() ? std::string(u->port()) : "443";
  o.authority = std::string(u->encoded_authority());
  return o;
}

}  // namespace marlevo::carrier
