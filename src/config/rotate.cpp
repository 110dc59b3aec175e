#include "config/rotate.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>

#include "carrier/token.hpp"
#include "config/live.hpp"
#include "config/material.hpp"
#include "config/staging.hpp"
#include "config/tlsmaterial.hpp"
#include "core/encoding.hpp"
#include "core/files.hpp"

namespace marlevo::config {

namespace errs {
MARLEVO_SENTINEL(negativeECHOverlapE, "negative ECH overlap")
MARLEVO_SENTINEL(renewalNeedsSelfSignedE,
                 "automatic renewal requires single-name self-signed certificates; use your issuer to renew managed "
                 "certificates")
MARLEVO_SENTINEL(tooManyLiveECHKeysE, "retire a previous ECH key before starting another rotation")
MARLEVO_SENTINEL(negativeLifetimeE, "negative credential lifetime")
MARLEVO_SENTINEL(unknownPeerE, "unknown peer ID")
MARLEVO_SENTINEL(peerNotRotatableE, "cannot rotate a disabled or expired peer")
const Error& negativeECHOverlap() { return negativeECHOverlapE(); }
const Error& renewalNeedsSelfSigned() { return renewalNeedsSelfSignedE(); }
const Error& tooManyLiveECHKeys() { return tooManyLiveECHKeysE(); }
const Error& negativeLifetime() { return negativeLifetimeE(); }
const Error& unknownPeer() { return unknownPeerE(); }
const Error& peerNotRotatable() { return peerNotRotatableE(); }
}  // namespace errs

namespace {

constexpr std::string_view kStagingPrefix = ".marlevo-rotate-";
constexpr std::string_view kCertFile = "exit.pem";
constexpr std::string_view kKeyFile = "exit-key.pem";
// The current key and three retiring ones are all a profile may hold.
constexpr std::size_t kMaxLiveECHKeys = 1 + kMaxRetiringECHKeys;
// An ECHConfig's identifier follows its version and length.
constexpr std::size_t kConfigIDOffset = 4;

// now + d for d >= 0, at most the latest time a profile can hold; a grace
// of centuries means "as long as possible", not a time before now.
SystemTime later(SystemTime now, Duration d) {
  const Duration room = SystemTime::max().time_since_epoch() - now.time_since_epoch();
  return d >= room ? SystemTime::max() : now + d;
}

// The profile as the exit would take it: read, and its whole policy built.
Result<profile::Server> readCurrent(const std::string& path, const Clock& clock) {
  profile::Server s;
  if (auto st = profile::Read(path, s); !st) return fail(st.error());
  if (auto snap = serverPolicy(s, path, clock); !snap) return fail(snap.error());
  return s;
}

profile::Peer* findPeer(profile::Server& s, const std::string& id) {
  auto it = std::find_if(s.peers.begin(), s.peers.end(), [&](const profile::Peer& p) { return p.id == id; });
  return it == s.peers.end() ? nullptr : &*it;
}

// Writes the staged directory at `target` (absolute) whole or not at all.
Status stageAt(const std::string& target, const profile::Server& server, FileMap files) {
  if (auto s = addProfile(files, server); !s) return s;
  // The same answer as creating the directory in place would give.
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) return fail(Error::fromErrno(EEXIST, "mkdir " + target));
  if (errno != ENOENT) return fail(Error::fromErrno(errno, "mkdir " + target));

  const std::string parent = dirName(target);
  auto tree = StagingTree::make(parent, kStagingPrefix);
  if (!tree) return fail(tree.error());
  if (auto s = writeFiles(tree->path(), files); !s) return s;
  if (auto s = tree->publish(target); !s) return s;
  // The rename is durable only with its directory; without that the
  // operator could deploy files that a crash takes back.
  if (auto s = syncProfilePath(parent); !s) {
    std::error_code ec;
    std::filesystem::remove_all(target, ec);
    return fail(Error::wrapping("sync " + parent + ": " + s.error().text(), {s.error()}));
  }
  return {};
}

// The kept ECH keys of a rotation: the current key, then the previous ones,
// each until the earlier of its own retirement and `limit`, if that is
// still ahead. `ids` collects every key's configuration identifier.
std::vector<profile::ECHKey> liveECHKeys(const profile::ECH& ech, SystemTime now, SystemTime limit,
                                         std::set<std::uint8_t>& ids) {
  std::vector<profile::ECHKey> all{{ech.config, ech.privateKey, std::nullopt}};
  all.insert(all.end(), ech.previousKeys.begin(), ech.previousKeys.end());
  std::vector<profile::ECHKey> kept;
  for (profile::ECHKey& k : all) {
    if (k.config.size() > kConfigIDOffset) ids.insert(k.config[kConfigIDOffset]);
    SystemTime retire = *earlierExpiry(limit, k.retireAt);
    if (retire > now) kept.push_back({std::move(k.config), std::move(k.privateKey), retire});
  }
  return kept;
}

}  // namespace

Result<std::string> generatedName(const tls::Certificate& cert) {
  std::vector<std::string> dns = cert.dnsNames();
  std::vector<IPAddr> ips = cert.ipAddresses();
  if (!cert.selfSigned() || dns.size() + ips.size() != 1) return fail(errs::renewalNeedsSelfSigned());
  return dns.empty() ? ips.front().toString() : dns.front();
}

Status StageTLSRotationWithGrace(const std::string& profilePath, const std::string& dir, Duration echGrace,
                                 const Clock& clock) {
  if (echGrace < Duration::zero()) return fail(errs::negativeECHOverlap());
  profile::Server server;
  if (auto s = profile::Read(profilePath, server); !s) return s;
  auto loaded = loadTLSConfig(server, profilePath, clock);
  if (!loaded) return fail(loaded.error());
  if (dir.empty()) return fail("provide a new private output directory");
  const std::string target = absolutePath(dir);

  const auto& certs = (*loaded)->certificates();
  const tls::Certificate& exit = certs.back().leaf();
  auto exitName = generatedName(exit);
  if (!exitName) return fail(exitName.error());
  auto exitCert = certificate(*exitName);
  if (!exitCert) return fail(exitCert.error());
  FileMap files{
      {std::string(kCertFile), exitCert->certificate},
      {std::string(kKeyFile), exitCert->key},
      {std::string(kTrustFinalFile), exitCert->certificate},
      {std::string(kTrustOverlapFile), exit.pem() + exitCert->certificate},
  };
  server.certFile = joinPath(target, kCertFile);
  server.keyFile = joinPath(target, kKeyFile);
  if (!server.ech) return stageAt(target, server, std::move(files));

  // With ECH the public certificate comes first.
  auto publicHost = generatedName(certs.front().leaf());
  if (!publicHost) return fail(publicHost.error());
  auto publicCert = certificate(*publicHost);
  if (!publicCert) return fail(publicCert.error());

  const SystemTime now = clock.now();
  std::set<std::uint8_t> ids;
  std::vector<profile::ECHKey> kept = liveECHKeys(*server.ech, now, later(now, echGrace), ids);
  if (kept.size() >= kMaxLiveECHKeys) return fail(errs::tooManyLiveECHKeys());

  // A client picks the key by its identifier, so no two served keys, nor a
  // key a client may still hold, share one.
  auto fresh = newECH(*publicHost);
  while (fresh && ids.contains(fresh->ech.config[kConfigIDOffset])) fresh = newECH(*publicHost);
  if (!fresh) return fail(fresh.error());
  if (auto name = publicName({fresh->ech.config, fresh->ech.privateKey, std::nullopt}); !name) {
    return fail(name.error());
  }

  profile::ECH ech = std::move(fresh->ech);
  ech.previousKeys = std::move(kept);
  files[ech.outerCertFile] = publicCert->certificate;
  files[ech.outerKeyFile] = publicCert->key;
  ech.outerCertFile = joinPath(target, ech.outerCertFile);
  ech.outerKeyFile = joinPath(target, ech.outerKeyFile);
  files[std::string(kECHConfigListFile)] = base64Encode(fresh->configList) + "\n";
  server.ech = std::move(ech);
  return stageAt(target, server, std::move(files));
}

Status StageTokenRotation(const std::string& profilePath, const std::string& dir, const std::string& peerID,
                          Duration grace, Duration lifetime, const Clock& clock) {
  if (grace < Duration::zero() || lifetime < Duration::zero()) return fail(errs::negativeLifetime());
  auto server = readCurrent(profilePath, clock);
  if (!server) return fail(server.error());
  profile::Peer* peer = findPeer(*server, peerID);
  if (!peer) return fail(errs::unknownPeer());
  const SystemTime now = clock.now();
  if (peer->disabled || (peer->expiresAt && !(*peer->expiresAt > now))) return fail(errs::peerNotRotatable());
  auto token = carrier::NewToken();
  if (!token) return fail(token.error());

  std::vector<profile::PeerToken> tokens;
  if (grace > Duration::zero()) {
    const SystemTime limit = later(now, grace);
    std::vector<profile::PeerToken> previous = peer->tokens;
    if (!peer->token.empty()) previous.push_back({peer->token, std::nullopt});
    for (profile::PeerToken& t : previous) {
      SystemTime expiry = *earlierExpiry(limit, t.expiresAt);
      if (expiry > now) tokens.push_back({std::move(t.token), expiry});
    }
  }
  std::optional<SystemTime> expiry;
  if (lifetime > Duration::zero()) expiry = later(now, lifetime);
  tokens.push_back({*token, expiry});
  peer->token.clear();
  peer->tokens = std::move(tokens);

  if (dir.empty()) return fail("provide a new private output directory");
  return stageAt(absolutePath(dir), *server, {{std::string(kClientTokenFile), *token + "\n"}});
}

Status StageRevoke(const std::string& profilePath, const std::string& dir, const std::string& peerID,
                   const Clock& clock) {
  auto server = readCurrent(profilePath, clock);
  if (!server) return fail(server.error());
  profile::Peer* peer = findPeer(*server, peerID);
  if (!peer) return fail(errs::unknownPeer());
  peer->disabled = true;
  peer->token.clear();
  peer->tokens.clear();
  if (dir.empty()) return fail("provide a new private output directory");
  return stageAt(absolutePath(dir), *server, {});
}

}  // namespace marlevo::config
