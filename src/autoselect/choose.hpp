// The two selection commands over a candidate list on standard input:
// eligible-servers prints the identifiers this client may use, and
// select-server races the eligible ones and prints the first that answered
// (with `stream`, every one, in order of completion). Both finish within
// one second of their start.
#pragma once

#include <cstdio>

#include "autoselect/probe.hpp"
#include "core/context.hpp"

namespace marlevo::autoselect {

// At most this much standard input; more is errs::invalidCandidateList().
inline constexpr std::size_t kMaxCandidateList = 16 << 20;

// `eligibleOnly` is eligible-servers. Errors: errs::invalidCandidateList(),
// errs::noServer() when select-server printed nothing, a write error at once.
// `probe` replaces check (tests).
Status chooseRoute(const Context& ctx, std::FILE* in, std::FILE* out, bool eligibleOnly, bool stream,
                   ProbeFunc probe = check);

}  // namespace marlevo::autoselect
