// How the client reads a failed attempt: one class word for status lines and
// diagnostics, and the three questions the supervisor, the driver and server
// selection ask of an error.
#pragma once

#include <string_view>

#include "core/error.hpp"

namespace marlevo::client {

// "" (no error), "path_unresponsive", "ech", "certificate", "admission",
// "policy", "dns", "timeout" or "connection"; the first that matches, in
// this order.
std::string_view FailureClass(const Error& err);

// True when retrying the same exit cannot help: a policy rejection, a
// refused certificate or a rejected ECH offer.
bool permanentFailure(const Error& err);

// True when another exit may work: never for no error, cancellation, a
// permission error or an admission refusal; by HTTP status when there is
// one (500..599); else unless it is a policy rejection.
bool CanTryNext(const Error& err);

// True when the exit refused because of a session limit (HTTP 409 or 429).
bool IsSessionLimit(const Error& err);

// True for a network error that reports a time-out.
bool isTimeout(const Error& err);

}  // namespace marlevo::client
