// Outcomes that roles return and the process frame turns into exit statuses.
#pragma once

#include "core/error.hpp"

namespace marlevo::errs {

// The server already reported the failure as a diagnostics line: print nothing.
const Error& diagnosticReported();  // "server diagnostic error reported"
// Exit status 88.
const Error& autoRouteUnavailable();  // "automatic route unavailable"
// Exit status 89.
const Error& autoRouteBlocked();  // "automatic route blocked"

}  // namespace marlevo::errs
