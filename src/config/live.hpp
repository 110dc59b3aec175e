// The exit's changeable state: the access registry with the credential
// policy and TLS configuration built from the server profile, the table of
// static peer addresses, the issuer of run-time credentials (with an
// issuance block) and the mirror of another exit's credentials (with a
// credential source). A reload re-applies a changed profile where that is
// safe and refuses it, changing nothing, where it is not.
//
// A reload may change only cert_file, key_file, the contents of ech and the
// peers; static peers keep their addresses, a replacement certificate covers
// every name of the one it replaces, and an expiry or retirement that has
// passed cannot be moved later. Removed or shortened credentials end their
// sessions through the registry at once. Issued credentials are added on top
// of the static policy; the issuer owns them.
//
// Locking: the mirror's lock, then the reload lock, then the registry's lock
// (inside Replace). Issuance and revocation run under the reload lock, so
// they never interleave with a reload or with each other. Every handshake
// reads the registry's current TLS configuration, so a reload is seen by
// the next handshake while running connections keep theirs.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "access/policy.hpp"
#include "access/registry.hpp"
#include "config/mirror.hpp"
#include "config/tlsmaterial.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "issuance/issuer.hpp"
#include "profile/profile.hpp"
#include "tls/tls.hpp"

namespace marlevo::config {

namespace errs {
const Error& sessionLimitNeedsPool();   // "max_sessions_per_key requires a v2 lease_pool"
const Error& missingServerBasics();     // "listen, certificate, key and peers array required"
const Error& badPeerID();               // "peer needs a unique ID and assigned addresses"
const Error& invalidPeerExpiry();       // "invalid peer expiry"
const Error& badPeerAddress();          // "invalid or duplicate assigned tunnel address"
const Error& peerNeedsToken();          // "enabled peer needs at least one token"
const Error& invalidTokenExpiry();      // "invalid token expiry"
const Error& noStartupPeers();          // "provide at least one peer at startup (disabled is allowed)"
const Error& publicLimitTooHigh();      // "public issuer quota must be below the connection limit"
const Error& issuerClosed();            // "issuer is closed"
// Reload refusals (profile errors: detail and category both match).
const Error& restartSettings();  // "changing listener, device, public site or transport policy requires restart"
const Error& restartPeers();     // "new peer or changed IP assignment requires restart"
const Error& namesNotCovered();  // "replacement certificate does not cover the current server names"
const Error& lifetimeExtended();  // "cannot extend an expired bearer token or ECH configuration"
// Categories.
const Error& certificateIdentityChanged();  // "certificate identity changed"
const Error& expiredLifetimeExtension();    // "expired credential or ECH lifetime extension"
}  // namespace errs

using Digest = access::KeyDigest;
// Peer ID -> its tunnel addresses in address order.
using PeerAddresses = std::map<std::string, std::vector<IPAddr>>;
// Credential key digests and ECH configuration digests -> their deadline;
// none for a credential that never expires or the current ECH key.
using Deadlines = std::map<Digest, std::optional<SystemTime>>;

// What one profile builds.
struct ServerSnapshot {
  access::Policy access;  // the profile's credentials with its TLS configuration
  PeerAddresses addresses;
  Deadlines deadlines;
};

// Checks a server profile and builds its snapshot; the first failing check
// decides the error. With a credential source the profile's peers are the
// mirrored ones. TLS and ECH failures match profile::errs::invalidTLSMaterial().
Result<ServerSnapshot> serverPolicy(const profile::Server& server, const std::string& profilePath,
                                    const Clock& clock = systemClock());

// The earlier of two expiries; a missing one does not bound.
std::optional<SystemTime> earlierExpiry(std::optional<SystemTime> a, std::optional<SystemTime> b);

// True when `replacement` answers for every DNS name and IP address of `old`:
// by the same DNS name, or by host-name rules (wildcards included).
bool coversNames(const tls::Certificate& old, const tls::Certificate& replacement);

// The answer to an issuance: the record ID, the client bundle, and whether
// the request created the record (false for a repeated request).
struct IssuedBundle {
  std::string id;
  std::string bundle;
  bool created = false;
};

class LiveServer {
 public:
  LiveServer(const LiveServer&) = delete;
  LiveServer& operator=(const LiveServer&) = delete;

  // Re-reads the profile at `profilePath` and installs it, or changes nothing.
  Status Reload(const std::string& profilePath);
  // Reloads when mirrored credentials changed; without a credential source
  // there is nothing to refresh.
  Status RefreshCredentials();
  // Stops the mirror's monitor and closes the issuer (its lock is released);
  // may be called more than once. Afterwards issuance fails and, with an
  // issuer, so do reloads ("issuer is closed").
  void Close();

  // Issuance, for the local socket and the public and management endpoints.
  // Errors are issuance::errs; without an issuer every request is an invalid
  // request. See issuance::PeerIssuer for the rules.
  Result<IssuedBundle> Issue(bool isPublic, std::string_view token, const IPAddr& source,
                             std::optional<SystemTime> expiry);
  Result<IssuedBundle> IssueUUID(std::string_view token);
  Status RevokeIssued(std::string_view id);
  bool hasIssuer() const { return issuer_ != nullptr; }

  // The configuration for the next handshake: the registry's current one.
  tls::ServerConfigProvider tlsProvider() const;
  // A listener's TLS context with its application protocols, e.g.
  // {"h2", "http/1.1"} for TCP or {"h3"} for QUIC.
  Result<tls::ServerContext> TLSConfig(std::vector<std::string> alpn) const;

  const std::shared_ptr<access::Registry>& Access() const { return access_; }
  // Every static peer's addresses, disabled peers included, and in static
  // mode with an issuer one slot "issued/<address>" per issuable address;
  // fixed at start.
  const PeerAddresses& owners() const { return owners_; }
  // Whether the profile had ECH at start; fixed for the process.
  bool ECH() const { return ech_; }

 private:
  friend Result<std::shared_ptr<LiveServer>> NewLiveServer(const profile::Server&, const std::string&,
                                                           asio::any_io_executor, Clock&, issuance::IssuerOptions);
  explicit LiveServer(Clock& clock) : clock_(clock) {}
  Result<IssuedBundle> answer(const Result<issuance::Issued>& issued) const;

  Clock& clock_;
  std::unique_ptr<CredentialMirror> mirror_;
  std::mutex reloadMu_;
  std::unique_ptr<issuance::PeerIssuer> issuer_;
  std::shared_ptr<access::Registry> access_;
  access::Policy staticPolicy_;
  profile::Server fixed_;
  PeerAddresses owners_;
  bool ech_ = false;
  // The current ECH configuration, for the bundles of issued credentials.
  std::optional<Bytes> echConfig_;
  // The latest known deadline per digest, kept across reloads and for
  // digests the profile no longer names.
  std::map<Digest, SystemTime> expiries_;
};

// Builds the live state from a read profile: the registry, then with an
// issuance block the issuer (its settings checked, its lock taken, its state
// read), with a credential source the mirror and its monitor. `executor`
// runs the registry's expiry timers and the monitor; `clock` decides
// expiries, ECH retirement, chain validity and the monitor's ticks.
Result<std::shared_ptr<LiveServer>> NewLiveServer(const profile::Server& server, const std::string& profilePath,
                                                  asio::any_io_executor executor, Clock& clock = systemClock(),
                                                  issuance::IssuerOptions issuerOptions = {});

}  // namespace marlevo::config
