// TLS 1.3 over BoringSSL: server and client contexts, the state of an
// established connection, and keying-material export. Every TLS user of the
// system (HTTP/1.1 and HTTP/2 over TCP, QUIC) makes its SSL objects here.
//
// Server. A listener holds a ServerContext: its ALPN list and a provider of
// the current ServerConfig. newSession() asks the provider once and binds the
// connection to that configuration, so a reload that swaps what the provider
// returns affects only later connections and no handshake mixes two. Each
// handshake then runs, in BoringSSL's order:
//   1. ECH: the configuration's keys that have not retired decrypt the hello.
//   2. The client-hello check, when the configuration has one; it sees the
//      inner server name when ECH was accepted, and its error ends the
//      handshake and becomes the handshake's error.
//   3. Certificate: the first whose names cover the server name, else the
//      first of the list.
//   4. ALPN: the first of the listener's protocols that the client offers; a
//      client that offers only others is refused (no_application_protocol).
// Always TLS 1.3 only, no session tickets, no client certificates.
//
// Client. A ClientContext holds the trust roots and the ALPN list; each
// connection gets the server name (DNS name, sent as SNI and verified, or an
// IP literal, verified against the IP names and not sent) and an optional ECH
// configuration list. When ECH is rejected, the certificate is checked for the
// configuration's public name and the handshake fails with
// errs::echRejected() carrying the server's retry configurations.
//
// The SSL objects are ordinary BoringSSL connections: the Asio stream
// (tls/stream.hpp) drives them over TCP; the QUIC glue sets its
// SSL_QUIC_METHOD and transport parameters on them before the handshake,
// drives SSL_do_handshake itself, classifies a failure with
// lastHandshakeError() and calls finishHandshake() when it completes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>

#include "core/clock.hpp"
#include "core/encoding.hpp"
#include "core/error.hpp"
#include "tls/cert.hpp"
#include "tls/ech.hpp"
#include "tls/errors.hpp"

namespace marlevo::tls {

namespace detail {
struct ServerHooks;
}

using SslPtr = bssl::UniquePtr<SSL>;

// What the client-hello check of a server configuration sees.
struct ClientHello {
  // The requested server name; the inner hello's when ECH was accepted.
  std::string_view serverName;
  bool echAccepted = false;
};

// One immutable server configuration: build a new one to change anything.
class ServerConfig {
 public:
  struct Options {
    // Chains with their keys; at least one.
    std::vector<CertifiedKey> certificates = {};
    // Empty: no ECH. Otherwise at most 64 keys, in order of preference, and
    // at least one retry key without a retirement time.
    std::vector<EchKey> echKeys = {};
    // Optional; runs for every ClientHello.
    std::function<Status(const ClientHello&)> onClientHello = {};
    // Decides ECH key retirement; the system clock when null. Must outlive
    // the configuration.
    const Clock* clock = nullptr;
  };

  static Result<std::shared_ptr<const ServerConfig>> make(Options options);
  ~ServerConfig();

  const std::vector<CertifiedKey>& certificates() const;
  const std::vector<EchKey>& echKeys() const;
  // The ECHConfigList of the keys offered now (for clients and for retry).
  Bytes echConfigList() const;

 private:
  friend class ServerContext;
  friend struct detail::ServerHooks;
  struct Impl;
  explicit ServerConfig(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The configuration for the next connection; never null once serving. Called
// from every thread that accepts connections, so it must be thread-safe (for
// example a shared_ptr swapped under a mutex).
using ServerConfigProvider = std::function<std::shared_ptr<const ServerConfig>()>;

class ServerContext {
 public:
  // `alpn`: this listener's protocols in order of preference, for example
  // {"h2", "http/1.1"} or {"h3"}; empty: no ALPN.
  static Result<ServerContext> make(ServerConfigProvider provider, std::vector<std::string> alpn);
  // A server connection in accept state, bound to the current configuration.
  Result<SslPtr> newSession() const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

struct ClientConfig {
  // Trust anchors; the system roots when absent.
  std::optional<Roots> roots = {};
  // Offered in this order; empty: no ALPN.
  std::vector<std::string> alpn = {};
  // With a non-empty list, a server that selects no protocol fails the
  // handshake with errs::noApplicationProtocol().
  bool requireALPN = true;
};

class ClientContext {
 public:
  static Result<ClientContext> make(ClientConfig config);
  // A client connection in connect state. `echConfigList` empty: no ECH.
  // Otherwise the handshake succeeds only with ECH accepted: a list without a
  // usable configuration fails with errs::echUnsupported(), here or, for one
  // BoringSSL will not offer, when the handshake completes.
  Result<SslPtr> newSession(std::string_view serverName, std::span<const std::uint8_t> echConfigList = {}) const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

// The checks that run when a handshake has completed: a client's ALPN
// requirement, and that a client that was given ECH used it. The Asio stream calls it; the QUIC glue must too.
Status finishHandshake(const SSL* ssl);

struct ConnectionState {
  bool handshakeComplete = false;
  std::uint16_t version = 0;      // TLS1_3_VERSION (0x0304)
  std::uint16_t cipherSuite = 0;  // IANA value, e.g. 0x1301
  std::string alpn;               // empty: none negotiated
  // Client: the name it asked for. Server: the name it served, the inner
  // hello's when ECH was accepted.
  std::string serverName;
  bool echAccepted = false;
  // The peer's chain, leaf first (empty on the server: no client certificates).
  std::vector<Certificate> peerCertificates;
};
ConnectionState connectionState(const SSL* ssl);

// The TLS 1.3 exporter with an empty context: equal at both ends.
Result<Bytes> exportKeyingMaterial(const SSL* ssl, std::string_view label, std::size_t length);

// Runs a client and a server handshake against each other in memory, on this
// thread, e.g. to prove an ECH key locally. Each side's result is what the
// stream's handshake would report.
struct PairResult {
  Status client;
  Status server;
};
PairResult handshakeInMemory(SSL* client, SSL* server);

}  // namespace marlevo::tls
