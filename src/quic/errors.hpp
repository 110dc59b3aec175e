// Errors of QUIC connections, typed so that callers can classify a failed
// dial or a closed connection by identity: who closed it, with which code,
// a timeout, a path that cannot carry a datagram.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.hpp"

namespace marlevo::quic {

namespace errs {
// "timeout: handshake did not complete in time"
const Error& handshakeTimeout();
// "timeout: no recent network activity": the idle timeout passed.
const Error& idleTimeout();
// "QUIC transport error": any CONNECTION_CLOSE, sent or received; carries a
// TransportError.
const Error& transport();
// "datagram too large for the path": a DATAGRAM frame that the peer's limit
// or the current path's packet size cannot carry.
const Error& datagramTooLarge();
// "peer does not support datagrams"
const Error& datagramsUnsupported();
// "QUIC connection closed": used after a local close without error.
const Error& closed();
// "invalid retry token" and "expired retry token" (server side).
const Error& invalidToken();
const Error& expiredToken();
}  // namespace errs

// The payload of errs::transport(): what a CONNECTION_CLOSE said.
struct TransportError {
  std::uint64_t code = 0;
  bool application = false;  // an application (e.g. HTTP/3) error code
  bool remote = false;       // raised by the peer
  std::string reason;
  // A TLS alert (crypto error 0x100 to 0x1ff).
  bool tlsAlert() const { return !application && code >= 0x100 && code <= 0x1ff; }
};

// "QUIC transport error 0x12a from peer: reason" and the like; `cause`, when
// given, is kept in the chain (the local TLS failure behind an alert).
Error transportError(TransportError te, const Error& cause = {});

}  // namespace marlevo::quic
