#include "tunnel/protocol_version.hpp"

#include "tunnel/admission.hpp"

namespace marlevo::tunnel {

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

}  // namespace marlevo::tunnel
