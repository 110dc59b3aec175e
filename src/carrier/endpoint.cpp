#include "carrier/endpoint.hpp"

namespace marlevo::carrier::errs {
const Error& packetTooBig() {
  static const Error e = Error::make("packet exceeds interface MTU");
  return e;
}
}  // namespace marlevo::carrier::errs
