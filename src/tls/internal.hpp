// Per-connection state the adapter keeps on each SSL it creates. Not part of
// the module's interface.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <openssl/ssl.h>

#include "core/encoding.hpp"
#include "core/error.hpp"

namespace marlevo::tls {
class ServerConfig;
}

namespace marlevo::tls::detail {

struct SessionData {
  bool server = false;
  // Server: the configuration this connection was bound to and the
  // listener's ALPN list (wire format, preference order).
  std::shared_ptr<const ServerConfig> config;
  std::shared_ptr<const Bytes> alpn;
  // Server: the client-hello check's error, reported as the handshake error.
  Error helloError;
  // Client: the name the certificate is checked against.
  std::string serverName;
  bool requireALPN = false;
  bool offeredECH = false;
};

// Attaches `data` to `ssl`; it is freed with the SSL.
void attach(SSL* ssl, std::unique_ptr<SessionData> data);
// The data of an SSL made by this module, else null.
SessionData* sessionData(const SSL* ssl);

// Sets the name a certificate is verified for: an IP literal or a DNS name.
bool setVerifyName(X509_VERIFY_PARAM* param, std::string_view host);
bool isIPLiteral(std::string_view host);

// Verifies the chain set up in `ctx`. The store finds an anchor by its
// subject and hands out the first of several with one subject, so of two
// pinned certificates of one name (an old and a renewed one) only one would
// verify; a leaf that is itself one of the anchors is verified against that
// anchor alone.
int verifyChain(X509_STORE_CTX* ctx);

// True when an ECHConfigList holds a configuration this client can offer:
// version 0xfe0d, X25519, HKDF-SHA256 with an AEAD BoringSSL has, and no
// mandatory extension.
bool hasSupportedEchConfig(std::span<const std::uint8_t> list);

// Upper-case BoringSSL reason names read as text: "UNSUPPORTED_PROTOCOL"
// becomes "unsupported protocol".
std::string reasonText(std::uint32_t packed);

}  // namespace marlevo::tls::detail
