#include "quic/errors.hpp"

#include <cstdio>

namespace marlevo::quic {

namespace errs {
#define MARLEVO_QUIC_ERROR(name, text)       \
  const Error& name() {                      \
    static const Error e = Error::make(text); \
    return e;                                \
  }
MARLEVO_QUIC_ERROR(handshakeTimeout, "timeout: handshake did not complete in time")
MARLEVO_QUIC_ERROR(idleTimeout, "timeout: no recent network activity")
MARLEVO_QUIC_ERROR(transport, "QUIC transport error")
MARLEVO_QUIC_ERROR(datagramTooLarge, "datagram too large for the path")
MARLEVO_QUIC_ERROR(datagramsUnsupported, "peer does not support datagrams")
MARLEVO_QUIC_ERROR(closed, "QUIC connection closed")
MARLEVO_QUIC_ERROR(invalidToken, "invalid retry token")
MARLEVO_QUIC_ERROR(expiredToken, "expired retry token")
#undef MARLEVO_QUIC_ERROR
}  // namespace errs

Error transportError(TransportError te, const Error& cause) {
  char code[32];
  std::snprintf(code, sizeof(code), "0x%llx", static_cast<unsigned long long>(te.code));
  std::string text = te.application ? "QUIC application error " : errs::transport().text() + " ";
  text += code;
  text += te.remote ? " from peer" : " (local)";
  if (!te.reason.empty()) text += ": " + te.reason;
  std::vector<Error> causes{errs::transport()};
  if (cause) causes.push_back(cause);
  return Error::withPayload(std::move(text), std::move(te), std::move(causes));
}

}  // namespace marlevo::quic
