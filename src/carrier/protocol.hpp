// What the wire of both carriers names: the request paths, the product's
// header fields, the address lease an exit announces and a client reads,
// and the origin a client dials.
#pragma once

#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/netaddr.hpp"
#include "http/headers.hpp"

namespace marlevo::carrier {

// The HTTP/2 carrier's one long POST.
inline constexpr std::string_view kStreamPath = "/v1/stream";
// CONNECT-IP's request URI (any target, any protocol).
inline constexpr std::string_view kConnectIPPath = "/.well-known/masque/ip/*/*/";

inline constexpr std::string_view kVersionHeader = "X-Marlevo-Version";
inline constexpr std::string_view kAddressHeader = "X-Marlevo-Address";
inline constexpr std::string_view kGatewayHeader = "X-Marlevo-Gateway";
// The version of the leasing protocol.
inline constexpr std::string_view kLeaseVersion = "2";

// A session's leased address and the exit-side gateway. The exit carries it
// in the session's context (the assignment); the client reads it from the
// response (the lease).
struct AddressLease {
  IPAddr address;
  IPAddr gateway;
};

// The session's assignment, if the exit leased one.
inline std::optional<AddressLease> SessionAssignment(const Context& session) {
  if (const AddressLease* a = session.value<AddressLease>()) return *a;
  return std::nullopt;
}

// Not leased: true only without the version header. Leased: true only with
// exactly one value, exactly "2".
bool VersionMatches(const http::Headers& headers, bool leased);

// With an assignment in `session`: the version, address and gateway
// headers; otherwise nothing.
void SetAssignmentHeaders(http::Headers& headers, const Context& session);

// The lease of a response: "X-Marlevo-Address" and "X-Marlevo-Gateway" once
// each, both IPv4 global unicast (private ranges included) and different,
// and the version header exactly "2". Else errs::invalidLease().
Result<AddressLease> ReadAddressLease(const http::Headers& headers);

// The parts of an accepted origin.
struct Origin {
  std::string host;       // without brackets
  std::string port;       // "443" when absent
  std::string authority;  // as written: host and optional port
};
// Scheme "https", a host, optional port, path "" or "/", no user
// information, no query (not even "?"), no "#": else
// errs::expectedHTTPSOrigin().
Result<Origin> parseOrigin(std::string_view origin);

}  // namespace marlevo::carrier
