#include "config/live.hpp"

#include <algorithm>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "config/issuer.hpp"
#include "issuance/errors.hpp"
#include "tls/crypto.hpp"

namespace marlevo::config {

namespace errs {
MARLEVO_SENTINEL(sessionLimitNeedsPoolE, "max_sessions_per_key requires a v2 lease_pool")
MARLEVO_SENTINEL(missingServerBasicsE, "listen, certificate, key and peers array required")
MARLEVO_SENTINEL(badPeerIDE, "peer needs a unique ID and assigned addresses")
MARLEVO_SENTINEL(invalidPeerExpiryE, "invalid peer expiry")
MARLEVO_SENTINEL(badPeerAddressE, "invalid or duplicate assigned tunnel address")
MARLEVO_SENTINEL(peerNeedsTokenE, "enabled peer needs at least one token")
MARLEVO_SENTINEL(invalidTokenExpiryE, "invalid token expiry")
MARLEVO_SENTINEL(noStartupPeersE, "provide at least one peer at startup (disabled is allowed)")
MARLEVO_SENTINEL(publicLimitTooHighE, "public issuer quota must be below the connection limit")
MARLEVO_SENTINEL(issuerClosedE, "issuer is closed")
MARLEVO_SENTINEL(restartSettingsE, "changing listener, device, public site or transport policy requires restart")
MARLEVO_SENTINEL(restartPeersE, "new peer or changed IP assignment requires restart")
MARLEVO_SENTINEL(namesNotCoveredE, "replacement certificate does not cover the current server names")
MARLEVO_SENTINEL(lifetimeExtendedE, "cannot extend an expired bearer token or ECH configuration")
MARLEVO_SENTINEL(certificateIdentityChangedE, "certificate identity changed")
MARLEVO_SENTINEL(expiredLifetimeExtensionE, "expired credential or ECH lifetime extension")
const Error& sessionLimitNeedsPool() { return sessionLimitNeedsPoolE(); }
const Error& missingServerBasics() { return missingServerBasicsE(); }
const Error& badPeerID() { return badPeerIDE(); }
const Error& invalidPeerExpiry() { return invalidPeerExpiryE(); }
const Error& badPeerAddress() { return badPeerAddressE(); }
const Error& peerNeedsToken() { return peerNeedsTokenE(); }
const Error& invalidTokenExpiry() { return invalidTokenExpiryE(); }
const Error& noStartupPeers() { return noStartupPeersE(); }
const Error& publicLimitTooHigh() { return publicLimitTooHighE(); }
const Error& issuerClosed() { return issuerClosedE(); }
const Error& restartSettings() { return restartSettingsE(); }
const Error& restartPeers() { return restartPeersE(); }
const Error& namesNotCovered() { return namesNotCoveredE(); }
const Error& lifetimeExtended() { return lifetimeExtendedE(); }
const Error& certificateIdentityChanged() { return certificateIdentityChangedE(); }
const Error& expiredLifetimeExtension() { return expiredLifetimeExtensionE(); }
}  // namespace errs

namespace {

// A present time equal to this is the zero time: set but meaningless.
bool isZero(const std::optional<SystemTime>& t) { return t && *t == SystemTime{}; }

bool validTunnelAddress(const IPAddr& a) { return a.isGlobalUnicast() && a.zone().empty() && !a.is4In6(); }

// The settings a reload cannot change: everything but the certificate files,
// the ECH material and the peers. The default session limit of a lease pool
// is made explicit so that writing it out later compares equal.
profile::Server restartOnly(const profile::Server& s) {
  profile::Server f = s;
  f.certFile.clear();
  f.keyFile.clear();
  f.peers.clear();
  f.peersAbsent = false;
  f.ech.reset();
  if (f.leasePool && !f.maxSessionsPerKey) f.maxSessionsPerKey = profile::KeySessionLimit{profile::kMaxSessionsPerKey};
  return f;
}

// The profile keys whose values differ, in the profile's order: the encoded
// record holds every field with its exact value.
std::string changedSettings(const profile::Server& a, const profile::Server& b) {
  json::Value ea = profile::encode(a), eb = profile::encode(b);
  const auto& oa = ea.as_object();
  const auto& ob = eb.as_object();
  std::string keys;
  auto note = [&](std::string_view key) {
    if (!keys.empty()) keys += ", ";
    keys += key;
  };
  for (const auto& [key, value] : oa) {
    auto other = ob.find(key);
    if (other == ob.end() || other->value() != value) note(key);
  }
  for (const auto& [key, value] : ob) {
    if (!oa.contains(key)) note(key);
  }
  return keys;
}

Error restartError(const Error& detail) { return profile::profileError(detail, profile::errs::requiresRestart()); }

}  // namespace

std::optional<SystemTime> earlierExpiry(std::optional<SystemTime> a, std::optional<SystemTime> b) {
  if (a && b) return std::min(*a, *b);
  return a ? a : b;
}

bool coversNames(const tls::Certificate& old, const tls::Certificate& replacement) {
  const std::vector<std::string> names = replacement.dnsNames();
  for (const std::string& n : old.dnsNames()) {
    if (std::find(names.begin(), names.end(), n) != names.end()) continue;
    if (!replacement.matchesHost(n)) return false;
  }
  for (const IPAddr& ip : old.ipAddresses()) {
    if (!replacement.matchesHost(ip.toString())) return false;
  }
  return true;
}

Result<ServerSnapshot> serverPolicy(const profile::Server& profile, const std::string& profilePath,
                                    const Clock& clock) {
  if (profile.maxSessionsPerKey && profile.maxSessionsPerKey->value != 0 && !profile.leasePool) {
    return fail(errs::sessionLimitNeedsPool());
  }
  std::optional<profile::Server> mirroring;
  if (!profile.credentialSource.empty()) {
    auto peers = mirroredPeers(profile, clock);
    if (!peers) return fail(peers.error());
    mirroring = profile;
    mirroring->peers = std::move(*peers);
    mirroring->peersAbsent = false;
  }
  const profile::Server& s = mirroring ? *mirroring : profile;
  if (auto st = s.device.Check(); !st) return fail(st.error());
  if (auto limit = s.ConnectionLimit(); !limit) return fail(limit.error());
  if (s.listen.empty() || s.certFile.empty() || s.keyFile.empty() || s.peersAbsent) {
    return fail(errs::missingServerBasics());
  }

  const bool dynamic = s.leasePool.has_value();
  ServerSnapshot snap;
  std::set<IPAddr> seen;
  std::vector<access::Credential> creds;
  for (const profile::Peer& p : s.peers) {
    if (p.id.empty() || snap.addresses.contains(p.id) || (!dynamic && p.addresses.empty())) {
      return fail(errs::badPeerID());
    }
    if (isZero(p.expiresAt)) return fail(errs::invalidPeerExpiry());
    for (const IPAddr& a : p.addresses) {
      if (!validTunnelAddress(a) || !seen.insert(a).second) return fail(errs::badPeerAddress());
    }
    std::vector<IPAddr> sorted = p.addresses;
    std::sort(sorted.begin(), sorted.end());
    snap.addresses.emplace(p.id, std::move(sorted));
    if (p.disabled) continue;
    if (p.token.empty() && p.tokens.empty()) return fail(errs::peerNeedsToken());
    if (!p.token.empty()) creds.push_back({p.id, p.token, p.expiresAt});
    for (const profile::PeerToken& t : p.tokens) {
      if (isZero(t.expiresAt)) return fail(errs::invalidTokenExpiry());
      creds.push_back({p.id, t.token, earlierExpiry(p.expiresAt, t.expiresAt)});
    }
  }

  auto tlsConfig = TLSConfig(s, profilePath, clock);
  if (!tlsConfig) return fail(profile::profileError(tlsConfig.error(), profile::errs::invalidTLSMaterial()));
  auto policy = access::Policy(*tlsConfig).WithCredentials(creds);
  if (!policy) return fail(policy.error());
  snap.access = std::move(*policy);

  for (const access::Credential& c : creds) snap.deadlines[access::tokenDigest(c.token)] = c.expiresAt;
  if (s.ech) {
    snap.deadlines[tls::sha256(s.ech->config)] = std::nullopt;
    for (const profile::ECHKey& k : s.ech->previousKeys) snap.deadlines[tls::sha256(k.config)] = k.retireAt;
  }
  return snap;
}

namespace {

// Ticks the mirror once a second until the live state closes or goes away.
asio::awaitable<void> monitorMirror(std::weak_ptr<LiveServer> weak, Context done, Clock& clock) {
  for (;;) {
    if (!co_await clock.sleep(done, kMirrorInterval)) co_return;
    auto live = weak.lock();
    if (!live) co_return;
    // A failure is retried on the next tick; admissions report their own.
    (void)live->RefreshCredentials();
  }
}

}  // namespace

Result<std::shared_ptr<LiveServer>> NewLiveServer(const profile::Server& s, const std::string& profilePath,
                                                  asio::any_io_executor executor, Clock& clock,
                                                  issuance::IssuerOptions issuerOptions) {
  auto snap = serverPolicy(s, profilePath, clock);
  if (!snap) return fail(snap.error());
  if (s.peers.empty() && !s.issuance && s.credentialSource.empty()) return fail(errs::noStartupPeers());

  std::shared_ptr<LiveServer> live(new LiveServer(clock));
  live->fixed_ = restartOnly(s);
  if (s.leasePool) {
    auto reg = access::NewLeaseRegistry(snap->access, *s.leasePool, live->fixed_.maxSessionsPerKey->value, executor,
                                        clock);
    if (!reg) return fail(reg.error());
    live->access_ = std::move(*reg);
  } else {
    live->access_ = access::NewStaticRegistry(snap->access, executor, clock);
  }
  live->owners_ = snap->addresses;
  live->ech_ = s.ech.has_value();
  if (s.ech) live->echConfig_ = s.ech->config;
  live->staticPolicy_ = snap->access;

  if (s.issuance) {
    auto limit = s.ConnectionLimit();
    if (!limit) return fail(limit.error());
    if (s.issuance->publicLimit >= *limit) return fail(errs::publicLimitTooHigh());
    const auto& certificates = snap->access.TLSConfig()->certificates();
    if (auto st = validateIssuance(*s.issuance, certificates.back().leaf()); !st) return fail(st.error());
    auto issuer = issuance::PeerIssuer::open(
        *s.issuance, profilePath, live->owners_, live->staticPolicy_, s.leasePool.has_value(),
        [reg = live->access_](const access::Policy& p) { reg->Replace(p); }, clock, std::move(issuerOptions));
    if (!issuer) return fail(issuer.error());
    live->issuer_ = std::move(*issuer);
    auto policy = live->issuer_->policyForStatic(live->staticPolicy_, s.peers);
    if (!policy) {
      live->Close();
      return fail(policy.error());
    }
    live->access_->Replace(*policy);
  }
  for (const auto& [digest, deadline] : snap->deadlines) {
    if (deadline) live->expiries_[digest] = *deadline;
  }
  if (!s.credentialSource.empty()) {
    live->mirror_ = std::make_unique<CredentialMirror>(s.credentialSource, profilePath);
    asio::co_spawn(executor, monitorMirror(live, live->mirror_->done(), clock), asio::detached);
  }
  return live;
}

Status LiveServer::Reload(const std::string& profilePath) {
  std::lock_guard lock(reloadMu_);
  profile::Server s;
  if (auto st = profile::Read(profilePath, s); !st) return st;
  // The error names what would need the restart, so the operator can put
  // it back or restart.
  std::string changed = changedSettings(restartOnly(s), fixed_);
  if (s.ech.has_value() != ech_) changed += changed.empty() ? "ech" : ", ech";
  if (!changed.empty()) return fail(restartError(wrap(errs::restartSettings(), changed)));
  auto snap = serverPolicy(s, profilePath, clock_);
  if (!snap) return fail(snap.error());

  // Static sessions are routed by the addresses fixed at start; a peer whose
  // addresses moved would need the router rebuilt. Issued identities belong
  // to the issuer, whatever their addresses.
  for (const auto& [id, addresses] : snap->addresses) {
    if (issuer_ && id.starts_with(issuance::kPeerPrefix)) return fail(restartError(wrap(errs::restartPeers(), id)));
    if (access_->Dynamic()) continue;
    auto owned = owners_.find(id);
    if (owned == owners_.end() || owned->second != addresses) {
      return fail(restartError(wrap(errs::restartPeers(), id)));
    }
  }

  // Clients pinned to the served names must keep reaching the exit.
  const ServerTLS current = access_->TLSConfig();
  const ServerTLS& next = snap->access.TLSConfig();
  const auto& oldCerts = current->certificates();
  const auto& newCerts = next->certificates();
  for (std::size_t i = 0; i < oldCerts.size(); ++i) {
    if (i >= newCerts.size() || !coversNames(oldCerts[i].leaf(), newCerts[i].leaf())) {
      return fail(profile::profileError(errs::namesNotCovered(), errs::certificateIdentityChanged()));
    }
  }

  // A deadline that has passed may only stay or move earlier: an expired
  // token or a retired ECH key cannot be brought back by editing the file.
  const SystemTime now = clock_.now();
  for (const auto& [digest, deadline] : snap->deadlines) {
    auto known = expiries_.find(digest);
    if (known == expiries_.end() || now < known->second) continue;
    if (!deadline || *deadline > known->second) {
      return fail(profile::profileError(errs::lifetimeExtended(), errs::expiredLifetimeExtension()));
    }
  }

  access::Policy policy = snap->access;
  if (issuer_) {
    if (issuer_->closed()) return fail(errs::issuerClosed());
    // A state already on disk is adopted first: the policy below builds on it.
    if (auto st = issuer_->syncPending(); !st) return st;
    auto combined = issuer_->policyForStatic(snap->access, s.peers);
    if (!combined) return fail(combined.error());
    policy = std::move(*combined);
  }

  staticPolicy_ = snap->access;
  if (s.ech) echConfig_ = s.ech->config;
  for (const auto& [digest, deadline] : snap->deadlines) {
    if (deadline) {
      expiries_[digest] = *deadline;
    } else {
      expiries_.erase(digest);
    }
  }
  access_->Replace(policy);
  return {};
}

Status LiveServer::RefreshCredentials() {
  if (!mirror_) return {};
  return mirror_->refresh([this](const std::string& path) { return Reload(path); });
}

void LiveServer::Close() {
  if (mirror_) mirror_->stop();
  std::lock_guard lock(reloadMu_);
  if (issuer_ && !issuer_->closed()) issuer_->close();
}

Result<IssuedBundle> LiveServer::answer(const Result<issuance::Issued>& issued) const {
  if (!issued) return fail(issued.error());
  auto bundle = bundleForIssued(fixed_, echConfig_, *staticPolicy_.TLSConfig(), *issued);
  if (!bundle) return fail(bundle.error());
  return IssuedBundle{issued->id, std::move(*bundle), issued->created};
}

Result<IssuedBundle> LiveServer::Issue(bool isPublic, std::string_view token, const IPAddr& source,
                                       std::optional<SystemTime> expiry) {
  std::lock_guard lock(reloadMu_);
  if (!issuer_) return fail(issuance::errs::invalidRequest());
  return answer(issuer_->Issue(isPublic, token, source, expiry));
}

Result<IssuedBundle> LiveServer::IssueUUID(std::string_view token) {
  std::lock_guard lock(reloadMu_);
  if (!issuer_) return fail(issuance::errs::invalidRequest());
  return answer(issuer_->IssueUUID(token));
}

Status LiveServer::RevokeIssued(std::string_view id) {
  std::lock_guard lock(reloadMu_);
  if (!issuer_) return fail(issuance::errs::invalidRequest());
  return issuer_->RevokeIssued(id);
}

tls::ServerConfigProvider LiveServer::tlsProvider() const {
  return [reg = access_] { return reg->TLSConfig(); };
}

Result<tls::ServerContext> LiveServer::TLSConfig(std::vector<std::string> alpn) const {
  return tls::ServerContext::make(tlsProvider(), std::move(alpn));
}

}  // namespace marlevo::config
