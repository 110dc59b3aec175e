// Errors of TLS handshakes and certificate checks, classified so that callers
// can tell a refused certificate, a rejected ECH offer and a missing
// application protocol from other failures, by identity through wrapping.
#pragma once

#include <cstdint>
#include <string_view>

#include <openssl/base.h>

#include "core/encoding.hpp"
#include "core/error.hpp"

namespace marlevo::tls {

namespace errs {
// "TLS handshake failed": any other failure; the detail follows, e.g.
// "TLS handshake failed: unsupported protocol".
const Error& handshake();
// "TLS handshake timeout": the handshake's own time bound passed.
const Error& handshakeTimeout();
// "certificate verification failed", e.g. "certificate verification failed:
// certificate has expired" or `...: certificate is not valid for "example.com"`.
// Carries a VerifyFailure.
const Error& certificate();
// "server rejected ECH": the client offered ECH and the server could not
// decrypt it. Carries EchRetryConfigs.
const Error& echRejected();
// "ECH configuration list has no supported configuration": a client was given
// a list it cannot use; it refuses to connect rather than send its server
// name in the clear.
const Error& echUnsupported();
// "no common application protocol": the peers share no ALPN protocol, or a
// client that requires one got none.
const Error& noApplicationProtocol();
}  // namespace errs

// Payload of errs::certificate(): the X509_V_ERR_* code.
struct VerifyFailure {
  int code = 0;
};

// Payload of errs::echRejected(): the ECHConfigList the server sent for a
// retry, authenticated by its certificate for the public name; empty when the
// server sent none.
struct EchRetryConfigs {
  Bytes list;
};

// Classifies a failed handshake step of `ssl` from the packed BoringSSL error
// code (ERR_get_error). For a connection of a ServerContext whose client-hello
// check failed, the result is that check's error.
Error handshakeError(const SSL* ssl, std::uint32_t packed);
// The same from the thread's error queue, which it clears: for callers that
// drive SSL_do_handshake themselves (QUIC) after SSL_ERROR_SSL.
Error lastHandshakeError(const SSL* ssl);

// The certificate error for an X509_V_ERR_* code; `name` is the name that was
// checked, used in the text of a name mismatch.
Error certificateError(int x509Code, std::string_view name);

}  // namespace marlevo::tls
