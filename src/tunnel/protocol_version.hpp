// The carrier's header fields: the protocol version a leasing client asks
// for, and the lease an exit announces.
#pragma once

#include <string_view>

#include "core/context.hpp"
#include "http/headers.hpp"

namespace marlevo::tunnel {

inline constexpr std::string_view kVersionHeader = "X-Marlevo-Version";
inline constexpr std::string_view kAddressHeader = "X-Marlevo-Address";
inline constexpr std::string_view kGatewayHeader = "X-Marlevo-Gateway";
// The version of the leasing protocol.
inline constexpr std::string_view kLeaseVersion = "2";

// Not leased: true only without the version header. Leased: true only with
// exactly one value, exactly "2".
bool VersionMatches(const http::Headers& headers, bool leased);

// With an address assignment in `session`: the version, address and gateway
// headers; otherwise nothing.
void SetAssignmentHeaders(http::Headers& headers, const Context& session);

}  // namespace marlevo::tunnel
