#include "client/errors.hpp"

#include "masque/errors.hpp"
#include "carrier/errors.hpp"

namespace marlevo::client {

namespace errs {
#define MARLEVO_CLIENT_ERROR(name, text)     \
  const Error& name() {                      \
    static const Error e = Error::make(text); \
    return e;                                \
  }
MARLEVO_CLIENT_ERROR(noIPPackets, "authenticated tunnel returned no IP packets")
MARLEVO_CLIENT_ERROR(dnsLookup, "lookup failed")
MARLEVO_CLIENT_ERROR(ioTimeout, "i/o timeout")
#undef MARLEVO_CLIENT_ERROR

// The carrier's own, so that both ends of a test and every caller agree on
// their identity.
const Error& policyRejected() { return carrier::ErrPolicyRejected(); }
const Error& admissionDenied() { return carrier::errs::admissionDenied(); }
const Error& udpUnavailable() { return masque::errs::udpUnavailable(); }
}  // namespace errs

Error responseError(int status) { return carrier::ResponseError(status); }

std::optional<int> HTTPStatus(const Error& err) { return carrier::responseStatus(err); }

}  // namespace marlevo::client
