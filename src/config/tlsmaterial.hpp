// The exit's TLS configuration from a server profile: the server chain, and
// with ECH the public chain and the ECH keys, each key proven by a local
// handshake before it is served.
//
// With ECH the certificate list is public first, server second: a handshake
// gets the first certificate whose names cover the requested name, so the
// outer hello is answered for the public name and a decrypted inner hello
// for the server's own name. The current key never retires; a previous key
// is offered until its retire_at, decided per handshake by the clock.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "profile/profile.hpp"
#include "tls/tls.hpp"

namespace marlevo::config {

namespace errs {
const Error& invalidECHKey();          // "invalid ECH configuration or private key"
const Error& tooManyRetiringKeys();    // "at most three retiring ECH keys are supported"
const Error& invalidRetireAt();        // "invalid ECH retirement time"
const Error& publicNameNotCovered();   // "ECH public name is absent from the public certificate"
const Error& duplicateECH();           // "duplicate ECH configuration"
const Error& noSubjectAltName();       // "server certificate needs a DNS or IP subject alternative name"
}  // namespace errs

inline constexpr std::size_t kMaxRetiringECHKeys = 3;

// One immutable TLS configuration, shared by every handshake that uses it.
using ServerTLS = std::shared_ptr<const tls::ServerConfig>;

// The profile's material without the chain checks (for staged material).
// Relative file names are taken against the profile's directory. `clock`
// decides ECH key retirement and must outlive the configuration.
Result<ServerTLS> loadTLSConfig(const profile::Server& server, const std::string& profilePath,
                                const Clock& clock = systemClock());

// loadTLSConfig, then every served chain is verified at the clock's time
// against its own last certificate and its leaf must carry a DNS or IP name.
Result<ServerTLS> TLSConfig(const profile::Server& server, const std::string& profilePath,
                            const Clock& clock = systemClock());

// The key's public name, proven by a full TLS 1.3 handshake in memory: only a
// server that decrypts the client's ECH offer with this key sees the inner
// name. Any failure is errs::invalidECHKey().
Result<std::string> publicName(const profile::ECHKey& key);

}  // namespace marlevo::config
