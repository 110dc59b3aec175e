// The static rules of automatic server selection: which candidates this
// client may use at all (Eligible: the identifier and the name), and which
// routes (Allowed: also the address to dial and the origin). The client
// driver asks Allowed about a route chosen before it starts.
#pragma once

#include <string>
#include <string_view>

#include "client/options.hpp"
#include "core/netaddr.hpp"

namespace marlevo::autoselect {

// Never eligible: the zero UUID and this build's excluded candidate. The
// build ships no deployment of its own, so the excluded candidate is the
// maximum UUID and the excluded exit a documentation-range address.
inline constexpr std::string_view kZeroID = "00000000-0000-0000-0000-000000000000";
inline constexpr std::string_view kExcludedCandidateID = "ffffffff-ffff-ffff-ffff-ffffffffffff";
inline const IPAddr kExcludedExitAddress = IPAddr::v4(192, 0, 2, 11);
// Carrier-grade NAT space: never an exit's own address.
inline const Prefix kSharedAddressSpace{IPAddr::v4(100, 64, 0, 0), 10};

// The identifier, lower-cased, is a UUID and not one of the two excluded
// ones; the name does not point at France (its flag, or the word in English
// or Russian standing alone, in any letter case).
bool Eligible(std::string_view id, std::string_view name);

// Eligible, the dial address an acceptable endpoint with a non-zero port
// (and not the legacy managed endpoint), the origin a plain https origin
// whose host is an acceptable endpoint or a name other than localhost.
bool Allowed(std::string_view id, std::string_view name, const client::Options& options);

// Global unicast, not private, no zone, not shared address space, not the
// excluded exit; an IPv4-mapped address counts as its IPv4 address.
bool acceptableEndpoint(const IPAddr& address);

// True when the name points at France.
bool namesFrance(std::string_view name);

// The form identifiers are compared in. Only ASCII letters matter: no other
// character lower-cases into a UUID.
std::string lowerID(std::string_view id);

}  // namespace marlevo::autoselect
