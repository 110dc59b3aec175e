#include "carrier/errors.hpp"

#include <string>

namespace marlevo::carrier {

const Error& ErrPolicyRejected() {
  static const Error e = Error::make("session policy rejected");
  return e;
}

namespace errs {

#define MARLEVO_REFUSAL(name, detail)                            \
  const Error& name() {                                          \
    static const Error e = wrap(ErrPolicyRejected(), detail);    \
    return e;                                                    \
  }
MARLEVO_REFUSAL(admissionDenied, "admission denied")
MARLEVO_REFUSAL(invalidToken, "invalid peer token")
MARLEVO_REFUSAL(expectedHTTPSOrigin, "expected an HTTPS origin")
MARLEVO_REFUSAL(invalidLease, "invalid v2 address lease")
MARLEVO_REFUSAL(incompatibleResponse, "incompatible tunnel response")
#undef MARLEVO_REFUSAL

const Error& exitUnavailable() {
  static const Error e = Error::make("exit temporarily unavailable");
  return e;
}

}  // namespace errs

Error ResponseError(int status) {
  const Error* cause;
  if (status == 409 || status == 429 || status >= 500) {
    cause = &errs::exitUnavailable();
  } else if (status == 401 || status == 403 || status == 404) {
    cause = &errs::admissionDenied();
  } else {
    cause = &errs::incompatibleResponse();
  }
  return Error::withPayload(cause->text() + " (HTTP " + std::to_string(status) + ")", HTTPStatus{status}, {*cause});
}

std::optional<int> responseStatus(const Error& err) {
  if (const HTTPStatus* s = as<HTTPStatus>(err)) return s->status;
  return std::nullopt;
}

}  // namespace marlevo::carrier
