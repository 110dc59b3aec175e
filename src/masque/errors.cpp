#include "masque/errors.hpp"

#include <ngtcp2/ngtcp2.h>

#include <string>
#include <system_error>

#include "carrier/errors.hpp"
#include "quic/errors.hpp"

namespace marlevo::masque {

namespace errs {

const Error& udpUnavailable() {
  static const Error e = Error::make("UDP path unavailable before authentication");
  return e;
}

#define MARLEVO_REFUSAL(name, detail)                                 \
  const Error& name() {                                               \
    static const Error e = wrap(carrier::ErrPolicyRejected(), detail); \
    return e;                                                         \
  }
MARLEVO_REFUSAL(incompatibleCapsule, "incompatible CONNECT-IP capsule")
MARLEVO_REFUSAL(invalidProfile, "invalid CONNECT-IP profile")
MARLEVO_REFUSAL(literalEndpoint, "literal UDP endpoint required")
MARLEVO_REFUSAL(tlsNameMismatch, "TLS name must match origin")
MARLEVO_REFUSAL(incompatibleTransport, "incompatible negotiated transport")
MARLEVO_REFUSAL(incompatibleSettings, "incompatible HTTP/3 settings")
MARLEVO_REFUSAL(pathMTU, "path cannot carry the CONNECT-IP MTU")
#undef MARLEVO_REFUSAL

}  // namespace errs

bool CanFallback(const Error& err) { return is(err, errs::udpUnavailable()); }

namespace {

// True when some error in the chain carries one of the codes; systemCode()
// alone would stop at the first code.
bool holdsCode(const Error& err, std::errc a, std::errc b) {
  if (!err) return false;
  if (std::error_code c = err.code(); c && (c == a || c == b)) return true;
  for (const Error& cause : err.causes()) {
    if (holdsCode(cause, a, b)) return true;
  }
  return false;
}

// "sendmsg: Message too long" or "sendto: ...", bare or as the write error
// on this path ("write udp4 0.0.0.0:0->192.0.2.1:443: sendmsg: ...").
bool oversizedWriteText(std::string_view text, std::string_view network, std::string_view local,
                        std::string_view remote) {
  std::string path = "write " + std::string(network) + " " + std::string(local) + "->" + std::string(remote) + ": ";
  if (text.starts_with(path)) text.remove_prefix(path.size());
  static const std::string tooLong = std::make_error_code(std::errc::message_size).message();
  for (std::string_view call : {"sendmsg: ", "sendto: "}) {
    if (text.size() == call.size() + tooLong.size() && text.starts_with(call) && text.ends_with(tooLong)) return true;
  }
  return false;
}

// A failed UDP write of a packet larger than the path, kept in the chain as
// the socket's error, or only named by the text of the close reason.
bool oversizedWrite(const Error& err, std::string_view network, std::string_view local, std::string_view remote) {
  if (!err) return false;
  if (err.code() == std::errc::message_size && oversizedWriteText(err.text(), network, local, remote)) return true;
  for (const Error& cause : err.causes()) {
    if (oversizedWrite(cause, network, local, remote)) return true;
  }
  return false;
}

}  // namespace

bool localUDPPathError(const Error& err) {
  return holdsCode(err, std::errc::connection_refused, std::errc::message_size);
}

Error classifyHandshake(const Context& ctx, const Error& err, std::string_view network, std::string_view local,
                        std::string_view remote) {
  if (Error ended = ctx.err()) return ended;
  if (is(err, quic::errs::transport())) {
    if (const quic::TransportError* te = as<quic::TransportError>(err)) {
      // A TLS alert means the exit (or we) refused the other's identity:
      // another transport would meet the same refusal.
      if (te->tlsAlert()) return join(carrier::ErrPolicyRejected(), err);
      // A full exit turns the handshake away before anything is
      // authenticated; HTTP/2 on TCP may still find room.
      if (te->remote && !te->application && te->code == NGTCP2_CONNECTION_REFUSED) {
        return join(errs::udpUnavailable(), err);
      }
      if (te->remote) return err;
      if (!te->application && te->code == 1 &&
          (oversizedWriteText(te->reason, network, local, remote) || oversizedWrite(err, network, local, remote))) {
        return join(errs::udpUnavailable(), err);
      }
    }
  }
  if (is(err, quic::errs::handshakeTimeout()) || is(err, quic::errs::idleTimeout()) || localUDPPathError(err)) {
    return join(errs::udpUnavailable(), err);
  }
  return err;
}

}  // namespace marlevo::masque
