// The errors of the HTTP/2 carrier alone; those both carriers share are in
// carrier/errors.hpp.
#pragma once

#include "carrier/errors.hpp"

namespace marlevo::tunnel::errs {

// carrier::ErrPolicyRejected() wrapped: "session policy rejected: HTTP/2
// negotiation required".
const Error& http2Required();
// "invalid IP packet": a frame that is not one well-formed IP packet.
const Error& invalidPacket();

}  // namespace marlevo::tunnel::errs
