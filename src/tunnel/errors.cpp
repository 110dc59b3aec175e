#include "tunnel/errors.hpp"

namespace marlevo::tunnel::errs {

const Error& http2Required() {
  static const Error e = wrap(carrier::ErrPolicyRejected(), "HTTP/2 negotiation required");
  return e;
}

const Error& invalidPacket() {
  static const Error e = Error::make("invalid IP packet");
  return e;
}

}  // namespace marlevo::tunnel::errs
