// The addresses the split router keeps for itself inside the applications'
// namespace: the local DNS service, the placeholders for a family the tunnel
// lacks, and the alias ranges that stand for directly reached hosts. No
// tunnel address or resolver may be one of them.
#pragma once

#include <span>

#include "core/error.hpp"
#include "core/netaddr.hpp"

namespace marlevo::split {

namespace errs {
const Error& missingAddresses();  // "missing tunnel addresses or resolvers"
const Error& reservedAddress();   // "reserved split routing address"
}  // namespace errs

// Aliases for the IPv4 and IPv6 answers of direct names.
inline const Prefix kAliasRange4{IPAddr::v4(198, 18, 0, 0), 15};
inline const Prefix kAliasRange6{
    IPAddr::v6({0xfd, 0x4d, 0x61, 0x72, 0x6c, 0x65, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}), 96};

// Everything sent to them is handled by the router (DNS on port 53 is
// answered); the source of the ICMP errors it makes.
inline const IPAddr kLocalDNS4 = IPAddr::v4(192, 0, 2, 53);
inline const IPAddr kLocalDNS6 = IPAddr::v6({0xfd, 0x4d, 0x61, 0x72, 0x6c, 0x65, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53});

// Accepted as the source of a family the tunnel has no address of; such
// traffic is carried only directly.
inline const IPAddr kDirectOnly4 = IPAddr::v4(192, 0, 2, 54);
inline const IPAddr kDirectOnly6 = IPAddr::v6({0xfd, 0x4d, 0x61, 0x72, 0x6c, 0x65, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x54});

// True inside either alias range.
bool isAlias(const IPAddr& address);

// True for the four local addresses and the alias ranges. An IPv4-mapped
// form and a zone do not hide an address: packets carry neither.
bool reservedAddress(const IPAddr& address);

// Both lists must be non-empty (errs::missingAddresses), and no valid
// address in either may be reserved (errs::reservedAddress).
Status ValidateAddresses(std::span<const IPAddr> tunnel, std::span<const IPAddr> resolvers);

}  // namespace marlevo::split
