#include "core/outcome.hpp"

namespace marlevo::errs {

const Error& diagnosticReported() {
  static const Error e = Error::make("server diagnostic error reported");
  return e;
}
const Error& autoRouteUnavailable() {
  static const Error e = Error::make("automatic route unavailable");
  return e;
}
const Error& autoRouteBlocked() {
  static const Error e = Error::make("automatic route blocked");
  return e;
}

}  // namespace marlevo::errs
