// The errors of the CONNECT-IP carrier and the classification of a failed
// QUIC handshake: a client on "h3-h2" may fall back to HTTP/2 only when the
// UDP path failed before the exit could authenticate anything.
#pragma once

#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"

namespace marlevo::masque {

namespace errs {
// "UDP path unavailable before authentication"
const Error& udpUnavailable();
// Each wraps carrier::ErrPolicyRejected(): "session policy rejected: ...".
const Error& incompatibleCapsule();    // "...: incompatible CONNECT-IP capsule"
const Error& invalidProfile();         // "...: invalid CONNECT-IP profile"
const Error& literalEndpoint();        // "...: literal UDP endpoint required"
const Error& tlsNameMismatch();        // "...: TLS name must match origin"
const Error& incompatibleTransport();  // "...: incompatible negotiated transport"
const Error& incompatibleSettings();   // "...: incompatible HTTP/3 settings"
const Error& pathMTU();                // "...: path cannot carry the CONNECT-IP MTU"
}  // namespace errs

// True when `err` is, or wraps, errs::udpUnavailable().
bool CanFallback(const Error& err);

// The failure is, or wraps, ECONNREFUSED or EMSGSIZE from the system.
bool localUDPPathError(const Error& err);

// A failed dial, classified (in order):
//   1. ctx has ended: ctx.err();
//   2. a quic::errs::transport() error: a TLS alert (0x100..0x1ff, not an
//      application code) gives join(ErrPolicyRejected, err); CONNECTION_REFUSED
//      (0x2) raised by the peer, a full exit's answer before anything is
//      authenticated, gives join(udpUnavailable, err); else one raised
//      by the peer is returned unchanged; else code 1 (INTERNAL_ERROR) raised
//      locally whose chain holds a "sendmsg"/"sendto" EMSGSIZE failure gives
//      join(udpUnavailable, err);
//   3. quic::errs::handshakeTimeout(), quic::errs::idleTimeout(), or a local
//      UDP path error: join(udpUnavailable, err);
//   4. otherwise err unchanged.
// `network`, `local` and `remote` name the path the write error was on
// ("udp4", "0.0.0.0:0", "192.0.2.1:443"); they only narrow step 2.
Error classifyHandshake(const Context& ctx, const Error& err, std::string_view network, std::string_view local,
                        std::string_view remote);

}  // namespace marlevo::masque
