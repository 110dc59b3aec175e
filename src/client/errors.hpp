// The errors the client tells apart: its own, and the carrier's shared
// refusals it classifies (reached through this header only, so that the
// classification has one source of truth for them).
#pragma once

#include <optional>

#include "core/error.hpp"

namespace marlevo::client {

namespace errs {
// "session policy rejected": every refusal that retrying the same exit cannot
// cure wraps it (bad options, refused credential, protocol mismatch).
const Error& policyRejected();
// "session policy rejected: admission denied": the exit refused the
// credential or the request (401, 403, 404).
const Error& admissionDenied();
// "authenticated tunnel returned no IP packets": a session over which
// nothing came back.
const Error& noIPPackets();
// "UDP path unavailable before authentication": the CONNECT-IP failure
// after which "h3-h2" may fall back to HTTP/2.
const Error& udpUnavailable();
// A DNS lookup failed; the lookup errors of the client's dialer wrap it.
const Error& dnsLookup();  // "lookup failed"
// "i/o timeout": the dialer's connect time-out passed.
const Error& ioTimeout();
}  // namespace errs

// The carrier's error for a refused response: the status table's cause,
// carrying the status ("exit temporarily unavailable (HTTP 503)").
Error responseError(int status);
// The HTTP status of a refused tunnel response, when `err` carries one.
std::optional<int> HTTPStatus(const Error& err);

}  // namespace marlevo::client
