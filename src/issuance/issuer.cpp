#include "issuance/issuer.hpp"

#include <algorithm>

#include "carrier/token.hpp"
#include "core/files.hpp"
#include "issuance/errors.hpp"

namespace marlevo::issuance {

Result<std::set<std::string>> staticUUIDReservations(std::span<const profile::Peer> peers, const Records& records) {
  std::set<std::string> ids;
  auto reserve = [&](const std::string& token) {
    if (carrier::ValidUUIDToken(token)) ids.insert(issuanceID(kUUIDLabel, token));
  };
  for (const profile::Peer& p : peers) {
    reserve(p.token);
    for (const profile::PeerToken& t : p.tokens) reserve(t.token);
  }
  for (const std::string& id : ids) {
    if (records.contains(id)) return fail(errs::conflict());
  }
  return ids;
}

Result<std::unique_ptr<PeerIssuer>> PeerIssuer::open(const profile::IssuanceConfig& config,
                                                     const std::string& profilePath, OwnerTable& owners,
                                                     const access::Policy& staticPolicy, bool nativeV2,
                                                     InstallPolicy install, const Clock& clock,
                                                     IssuerOptions options) {
  const Prefix& subnet = config.subnet;
  // In a /23, addresses ending in .0, .1 or .255 are the network, gateway or
  // broadcast address of one half for a client that still sees a /24.
  std::set<IPAddr> statics;
  for (const auto& [id, addresses] : owners) {
    if (id.starts_with(kPeerPrefix)) return fail(errs::reservedIdentity());
    for (const IPAddr& a : addresses) {
      if (!nativeV2 && subnet.bits() == 23 && subnet.contains(a) && reservedLastOctet(a)) {
        return fail(errs::reservedAddress());
      }
      statics.insert(a);
    }
  }

  std::unique_ptr<PeerIssuer> issuer(new PeerIssuer(clock));
  issuer->config_ = config;
  issuer->nativeV2_ = nativeV2;
  issuer->statePath_ = issuedStatePath(profilePath);
  issuer->pool_ = issuablePool(subnet, nativeV2 ? std::set<IPAddr>{} : statics);
  issuer->staticPolicy_ = staticPolicy;
  issuer->install_ = std::move(install);
  issuer->options_ = std::move(options);
  const std::size_t poolSize = issuer->pool_.size();

  // One address always stays for local issuance.
  if (config.publicLimit < 0 || (!nativeV2 && config.publicLimit > 0 && std::size_t(config.publicLimit) >= poolSize) ||
      (!nativeV2 && config.subscriptionV2Port == 0 && poolSize == 0)) {
    return fail(errs::quotaLeavesNoCapacity());
  }

  auto lock = IssuerLock::acquire(issuerLockPath(profilePath));
  if (!lock) return fail(lock.error());
  // From here on a failure drops the issuer, and with it the lock.
  issuer->lock_ = std::move(*lock);
  removeStaleTemporaries(dirName(issuer->statePath_));

  auto records = readIssuedRecords(issuer->statePath_);
  if (!records && isMissing(records.error())) {
    // Only a first start may begin empty: after one, a missing file means
    // the operator's only copy of who may connect is gone.
    if (issuer->lock_.startedBefore()) return fail(errs::stateMissing());
    PersistResult made = persistRecords(issuer->statePath_, {}, issuer->options_.persistFault);
    if (!made.status) return fail(made.status.error());
    records = Records{};
  }
  if (!records) return fail(records.error());
  // A process killed between its rename and the directory flush leaves a
  // state that only the page cache may hold; what this issuer answers from
  // must survive a power loss.
  if (auto s = issuer->syncDirectory(); !s) return fail(s.error());

  const std::set<IPAddr> poolSet(issuer->pool_.begin(), issuer->pool_.end());
  const SystemTime now = clock.now();
  std::set<IPAddr> reserved;
  for (const auto& [id, r] : *records) {
    if (r.kind != Kind::fixedAddress) continue;
    if (!poolSet.contains(r.address)) return fail(errs::invalidRecord());
    if (r.reservesAddressAt(now) && !reserved.insert(r.address).second) return fail(errs::addressCollision());
  }
  if (auto s = issuer->lock_.markStarted(); !s) return fail(s.error());

  issuer->records_ = std::move(*records);
  if (!nativeV2) {
    for (const IPAddr& a : issuer->pool_) owners[std::string(kPeerPrefix) + a.toString()] = {a};
  }
  return issuer;
}

Result<access::Policy> PeerIssuer::policyFor(const Records& records, const access::Policy& staticPolicy) const {
  const SystemTime now = clock_.now();
  std::vector<access::Credential> creds;
  creds.reserve(records.size());
  for (const auto& [id, r] : records) {
    if (!r.activeAt(now)) continue;
    if (nativeV2_) {
      creds.push_back({std::string(kPeerPrefix) + id, r.token, r.expires});
    } else if (r.kind == Kind::fixedAddress) {
      creds.push_back({std::string(kPeerPrefix) + r.address.toString(), r.token, r.expires});
    }
  }
  return staticPolicy.WithCredentials(creds);
}

Result<access::Policy> PeerIssuer::policyForStatic(const access::Policy& staticPolicy,
                                                   std::span<const profile::Peer> peers) {
  auto uuids = staticUUIDReservations(peers, records_);
  if (!uuids) return fail(uuids.error());
  auto policy = policyFor(records_, staticPolicy);
  if (!policy) return fail(policy.error());
  staticUUIDs_ = std::move(*uuids);
  staticPolicy_ = staticPolicy;
  return policy;
}

Status PeerIssuer::syncDirectory() {
  if (options_.persistFault) {
    if (auto s = options_.persistFault(PersistStep::afterRename); !s) return s;
  }
  return syncPath(dirName(statePath_));
}

Status PeerIssuer::syncPending() {
  if (!pending_) return {};
  if (auto s = syncDirectory(); !s) return s;
  auto policy = policyFor(*pending_, staticPolicy_);
  if (!policy) return fail(policy.error());
  records_ = std::move(*pending_);
  pending_.reset();
  install_(*policy);
  return {};
}

Status PeerIssuer::commit(Records next) {
  auto policy = policyFor(next, staticPolicy_);
  if (!policy) return fail(policy.error());
  PersistResult persisted = persistRecords(statePath_, next, options_.persistFault);
  if (!persisted.status) {
    if (persisted.renamed) pending_ = std::move(next);
    return persisted.status;
  }
  records_ = std::move(next);
  install_(*policy);
  return {};
}

Result<Issued> PeerIssuer::Issue(bool isPublic, std::string_view token, const IPAddr& source,
                                 std::optional<SystemTime> expiry) {
  if (!carrier::ValidLegacyToken(token)) return fail(errs::invalidRequest());
  Request r;
  r.id = issuanceID(isPublic ? kInstallationLabel : kSubscriptionLabel, token);
  r.isPublic = isPublic;
  r.source = source;
  r.expiry = expiry;
  return issue(r);
}

Result<Issued> PeerIssuer::IssueUUID(std::string_view token) {
  if (!carrier::ValidUUIDToken(token)) return fail(errs::invalidRequest());
  Request r;
  r.id = issuanceID(kUUIDLabel, token);
  r.token = std::string(token);
  return issue(r);
}

Result<Issued> PeerIssuer::issue(const Request& req) {
  if (closed()) return fail(errs::invalidRequest());
  if (req.isPublic && (config_.publicLimit == 0 || req.expiry || !req.source.valid())) {
    return fail(errs::invalidRequest());
  }
  if (auto s = syncPending(); !s) return fail(s.error());
  if (staticUUIDs_.contains(req.id)) return fail(errs::conflict());
  const SystemTime now = clock_.now();

  auto it = records_.find(req.id);
  if (it == records_.end()) return create(req, now);
  // The same request again: the same answer, without a write.
  const IssuedPeer& r = it->second;
  if (!r.activeAt(now)) return fail(errs::retired());
  const SystemTime zero{};
  if (r.isPublic != req.isPublic || (req.token && *req.token != r.token) ||
      r.expires.value_or(zero) != req.expiry.value_or(zero)) {
    return fail(errs::conflict());
  }
  if (!nativeV2_ && r.kind != Kind::fixedAddress && !(r.kind == Kind::v2UUID && config_.subscriptionV2Port != 0)) {
    return fail(errs::conflict());
  }
  return Issued{req.id, r, false, req.token.has_value()};
}

Result<Issued> PeerIssuer::create(const Request& req, SystemTime now) {
  if (req.expiry && !(*req.expiry > now)) return fail(errs::invalidRequest());
  std::set<IPAddr> reserved;
  std::int64_t activePublic = 0;
  for (const auto& [id, r] : records_) {
    if (req.token && r.token == *req.token) return fail(errs::conflict());
    if (r.reservesAddressAt(now)) reserved.insert(r.address);
    if (r.isPublic && r.activeAt(now)) ++activePublic;
  }
  auto freeAddress = std::find_if(pool_.begin(), pool_.end(), [&](const IPAddr& a) { return !reserved.contains(a); });

  IPAddr rateKey;
  if (req.isPublic) {
    std::size_t unreserved = std::size_t(
        std::count_if(pool_.begin(), pool_.end(), [&](const IPAddr& a) { return !reserved.contains(a); }));
    if (activePublic >= config_.publicLimit || (!nativeV2_ && unreserved <= 1)) return fail(errs::quotaReached());
    rateKey = RateWindows::key(req.source);
    if (auto s = rates_.check(rateKey, now); !s) return fail(s.error());
  }

  IssuedPeer record;
  record.isPublic = req.isPublic;
  if (req.token && (nativeV2_ || config_.subscriptionV2Port != 0)) {
    record.kind = Kind::v2UUID;
  } else if (nativeV2_) {
    record.kind = Kind::v2Operation;
  } else {
    if (freeAddress == pool_.end()) return fail(errs::capacityExhausted());
    record.address = *freeAddress;
  }
  if (req.token) {
    record.token = *req.token;
  } else {
    auto token = carrier::NewToken();
    if (!token) return fail(token.error());
    record.token = std::move(*token);
  }
  record.expires = req.expiry;

  // Expired records retire on the way: their tokens go, their end stays.
  Records next = records_;
  for (auto& [id, r] : next) {
    if (!r.revoked && r.expires && !(now < *r.expires)) {
      r.token.clear();
      r.revoked = r.expires;
    }
  }
  next[req.id] = record;
  if (auto s = commit(std::move(next)); !s) return fail(s.error());
  if (req.isPublic) rates_.count(rateKey, now);
  return Issued{req.id, std::move(record), true, req.token.has_value()};
}

Status PeerIssuer::RevokeIssued(std::string_view id) {
  if (closed() || !ValidIssuedID(id)) return fail(errs::invalidRequest());
  if (auto s = syncPending(); !s) return s;
  auto it = records_.find(std::string(id));
  if (it == records_.end()) return fail(errs::recordMissing());
  if (it->second.revoked) return {};
  Records next = records_;
  IssuedPeer& r = next[std::string(id)];
  r.revoked = clock_.now();
  r.token.clear();
  return commit(std::move(next));
}

void PeerIssuer::close() { lock_.close(); }

}  // namespace marlevo::issuance
