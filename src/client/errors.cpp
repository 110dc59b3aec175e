#include "client/errors.hpp"

#include <string>

namespace marlevo::client {

namespace {

// The payload of a refused tunnel response.
struct ResponseStatus {
  int status = 0;
};

MARLEVO_SENTINEL(exitUnavailable, "exit temporarily unavailable")

}  // namespace

namespace errs {
#define MARLEVO_CLIENT_ERROR(name, text)     \
  const Error& name() {                      \
    static const Error e = Error::New(text); \
    return e;                                \
  }
MARLEVO_CLIENT_ERROR(policyRejected, "session policy rejected")
const Error& admissionDenied() {
  static const Error e = wrap(policyRejected(), "admission denied");
  return e;
}
MARLEVO_CLIENT_ERROR(noIPPackets, "authenticated tunnel returned no IP packets")
MARLEVO_CLIENT_ERROR(udpUnavailable, "UDP path unavailable before authentication")
MARLEVO_CLIENT_ERROR(connectIPUnavailable, "CONNECT-IP (h3, h3-h2): not available yet")
MARLEVO_CLIENT_ERROR(dnsLookup, "lookup failed")
MARLEVO_CLIENT_ERROR(ioTimeout, "i/o timeout")
#undef MARLEVO_CLIENT_ERROR
}  // namespace errs

Error responseError(int status) {
  Error cause;
  if (status == 409 || status == 429 || status >= 500) {
    cause = exitUnavailable();
  } else if (status == 401 || status == 403 || status == 404) {
    cause = errs::admissionDenied();
  } else {
    cause = wrap(errs::policyRejected(), "incompatible tunnel response");
  }
  return Error::WithPayload(cause.text() + " (HTTP " + std::to_string(status) + ")", ResponseStatus{status}, {cause});
}

std::optional<int> HTTPStatus(const Error& err) {
  if (const ResponseStatus* s = as<ResponseStatus>(err)) return s->status;
  return std::nullopt;
}

}  // namespace marlevo::client
