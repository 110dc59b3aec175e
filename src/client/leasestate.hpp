// The last leased address of a dynamic-address client, kept beside its
// profile in "last-v2-address" (one dotted IPv4 address and a line feed).
#pragma once

#include <string>
#include <string_view>

#include "client/options.hpp"

namespace marlevo::client::leasestate {

inline constexpr std::string_view kFileName = "last-v2-address";

// A lease callback that records IPv4 global unicast addresses in `dir`: a
// new ".last-lease-*" file, written, flushed and renamed over the record.
// Other addresses are not recorded; every error is ignored.
LeaseFunc Recorder(std::string dir);

}  // namespace marlevo::client::leasestate
