// The errors both carriers share. Every refusal that retrying the same exit
// cannot cure wraps ErrPolicyRejected, so a client can tell refusal from
// network failure by identity.
#pragma once

#include <optional>

#include "core/error.hpp"

namespace marlevo::carrier {

// "session policy rejected"
const Error& ErrPolicyRejected();

namespace errs {
// Each is ErrPolicyRejected() wrapped: "session policy rejected: ...".
const Error& admissionDenied();        // "...: admission denied"
const Error& invalidToken();           // "...: invalid peer token"
const Error& expectedHTTPSOrigin();    // "...: expected an HTTPS origin"
const Error& invalidLease();           // "...: invalid v2 address lease"
const Error& incompatibleResponse();   // "...: incompatible tunnel response"
// "exit temporarily unavailable": busy or short of resources; not a refusal.
const Error& exitUnavailable();
}  // namespace errs

// Payload of a refused response's error.
struct HTTPStatus {
  int status = 0;
};

// The error for a refused response with `status`: the status table's cause
// (409, 429, 5xx: exitUnavailable; 401, 403, 404: admissionDenied; any
// other: incompatibleResponse), text "CAUSE (HTTP STATUS)", wrapping the
// cause and carrying HTTPStatus.
Error ResponseError(int status);

// The status a refused response's error carries, if any.
std::optional<int> responseStatus(const Error& err);

}  // namespace marlevo::carrier
