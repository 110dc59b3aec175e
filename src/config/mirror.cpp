#include "config/mirror.hpp"

#include "issuance/issuer.hpp"
#include "issuance/state_file.hpp"

namespace marlevo::config {

namespace errs {
MARLEVO_SENTINEL(mirrorSetupE,
                 "credential source requires an absolute issuer profile path and a lease pool without a local issuer "
                 "or peers")
MARLEVO_SENTINEL(notIssuerProfileE, "credential source must be an issuer profile")
MARLEVO_SENTINEL(reservedPeerIdentityE, "reserved peer identity")
MARLEVO_SENTINEL(invalidMirroredRecordE, "invalid mirrored issuer record")
const Error& mirrorSetup() { return mirrorSetupE(); }
const Error& notIssuerProfile() { return notIssuerProfileE(); }
const Error& reservedPeerIdentity() { return reservedPeerIdentityE(); }
const Error& invalidMirroredRecord() { return invalidMirroredRecordE(); }
}  // namespace errs

Result<std::vector<profile::Peer>> mirroredPeers(const profile::Server& s, const Clock& clock) {
  if (!s.leasePool || s.issuance || !s.peers.empty() || !s.credentialSource.starts_with('/')) {
    return fail(errs::mirrorSetup());
  }
  profile::Server source;
  if (auto st = profile::Read(s.credentialSource, source); !st) return fail(st.error());
  if (!source.issuance || !source.credentialSource.empty() || source.peersAbsent) {
    return fail(errs::notIssuerProfile());
  }
  for (const profile::Peer& p : source.peers) {
    if (p.id.starts_with(issuance::kPeerPrefix)) return fail(errs::reservedPeerIdentity());
  }
  auto records = issuance::readIssuedRecords(issuance::issuedStatePath(s.credentialSource));
  if (!records) return fail(records.error());
  if (auto reserved = issuance::staticUUIDReservations(source.peers, *records); !reserved) {
    return fail(reserved.error());
  }

  std::vector<profile::Peer> peers = source.peers;
  const SystemTime now = clock.now();
  for (const auto& [id, r] : *records) {
    if (!r.activeAt(now)) continue;
    profile::Peer p;
    p.id = std::string(issuance::kPeerPrefix) + id;
    p.token = r.token;
    p.expiresAt = r.expires;
    if (r.kind == issuance::Kind::fixedAddress) {
      if (!source.issuance->subnet.contains(r.address)) return fail(errs::invalidMirroredRecord());
      if (!source.leasePool) p.addresses = {r.address};
    }
    peers.push_back(std::move(p));
  }
  return peers;
}

CredentialMirror::CredentialMirror(std::string source, std::string config)
    : source_(std::move(source)), config_(std::move(config)) {}

Result<CredentialMirror::FileInfo> CredentialMirror::look(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(Error::fromErrno(errno, "stat " + path));
  return FileInfo{{st.st_dev, st.st_ino}, st.st_size, st.st_mode, st.st_mtim};
}

Status CredentialMirror::refresh(const std::function<Status(const std::string&)>& reload) {
  std::lock_guard lock(mu_);
  auto profileInfo = look(source_);
  if (!profileInfo) return fail(profileInfo.error());
  auto stateInfo = look(issuance::issuedStatePath(source_));
  if (!stateInfo) return fail(stateInfo.error());
  if (previous_ && previous_->first == *profileInfo && previous_->second == *stateInfo) return {};
  if (auto s = reload(config_); !s) return s;
  previous_ = std::pair{*profileInfo, *stateInfo};
  return {};
}

}  // namespace marlevo::config
