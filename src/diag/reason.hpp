// Reason codes: the closed set of words that diagnostics carry instead of
// error texts, which could name an address, a path or a peer.
#pragma once

#include <string_view>

#include "core/error.hpp"

namespace marlevo::diag {

// The first matching reason of the error's chain, tested in a fixed order
// (see reason.cpp); `fallback` when nothing matches. No error: "completed".
std::string_view safeReason(const Error& err, std::string_view fallback);

}  // namespace marlevo::diag
