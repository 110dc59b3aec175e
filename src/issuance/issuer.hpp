// The issuer: creates, keeps and revokes the credentials an exit hands out at
// run time, beside the static peers of its profile.
//
// Legacy mode (no lease pool): each credential owns one address of the
// issuance subnet and runs under the peer ID "issued/<address>". Native v2
// mode (a lease pool): credentials own no address and run under
// "issued/<record ID>".
//
// A change follows one path: copy the committed records, change the copy,
// build the policy it implies (nothing is written if that fails), persist it,
// and only then make it the committed state and install the policy. When the
// directory flush after the rename fails, the written state is kept as
// pending: the caller hears of the failure, the running policy stays, and the
// next operation adopts the pending state once a flush succeeds, so that no
// later write contradicts a state already on disk.
//
// Not synchronised: the owner (the live server) serialises every call under
// its reload lock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "access/policy.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "issuance/pool.hpp"
#include "issuance/record.hpp"
#include "issuance/state_file.hpp"
#include "profile/profile.hpp"

namespace marlevo::issuance {

// Issued credentials run under peer IDs with this prefix; no static peer
// may use it.
inline constexpr std::string_view kPeerPrefix = "issued/";

// Peer ID -> its tunnel addresses: the live state's owner table.
using OwnerTable = std::map<std::string, std::vector<IPAddr>>;
// Installs a credential policy in the registry.
using InstallPolicy = std::function<void(const access::Policy&)>;

// The "uuid" IDs of every UUID token of `peers` (main token and rotation
// tokens); errs::conflict() when one of them is a record ID.
Result<std::set<std::string>> staticUUIDReservations(std::span<const profile::Peer> peers, const Records& records);

// The answer to an issuance request.
struct Issued {
  std::string id;
  IssuedPeer record;
  bool created = false;
  // A UUID issuance: the caller chose the token.
  bool tokenSupplied = false;
};

struct IssuerOptions {
  // Tests only: makes persisting, and adopting a pending state, fail.
  PersistFault persistFault;
};

class PeerIssuer {
 public:
  // Opens the issuer of a profile whose issuance settings were checked:
  // refuses static peers of reserved identity or address, builds the pool
  // (and in legacy mode one owner-table slot "issued/<address>" per pool
  // address), checks the public quota against it, takes the lock, reads the
  // state file (creating an empty one only on a first start) and checks its
  // records against the pool. On failure the lock is released again.
  static Result<std::unique_ptr<PeerIssuer>> open(const profile::IssuanceConfig& config,
                                                  const std::string& profilePath, OwnerTable& owners,
                                                  const access::Policy& staticPolicy, bool nativeV2,
                                                  InstallPolicy install, const Clock& clock,
                                                  IssuerOptions options = {});
  PeerIssuer(const PeerIssuer&) = delete;
  PeerIssuer& operator=(const PeerIssuer&) = delete;

  // The static policy extended by the active issued credentials. On success
  // the issuer builds on `staticPolicy` from now on and remembers the static
  // peers' UUID reservations.
  Result<access::Policy> policyForStatic(const access::Policy& staticPolicy, std::span<const profile::Peer> peers);
  // Adopts a pending state once its directory flush succeeds.
  Status syncPending();

  // A credential named by a 43-character request token: the "installation"
  // ID for a public request (source address required, no expiry), the
  // "subscription" ID for a local one. The credential gets a new token.
  Result<Issued> Issue(bool isPublic, std::string_view token, const IPAddr& source,
                       std::optional<SystemTime> expiry);
  // A credential whose token is the given UUID, under its "uuid" ID.
  Result<Issued> IssueUUID(std::string_view token);
  // Revokes a record; revoking it again changes nothing.
  Status RevokeIssued(std::string_view id);

  // Releases the lock; every later request is an invalid request.
  void close();
  bool closed() const { return !lock_.held(); }

  const Records& records() const { return records_; }
  bool hasPending() const { return pending_.has_value(); }
  const profile::IssuanceConfig& config() const { return config_; }
  bool nativeV2() const { return nativeV2_; }
  const std::vector<IPAddr>& pool() const { return pool_; }
  const std::string& statePath() const { return statePath_; }
  std::size_t rateWindows() const { return rates_.size(); }

 private:
  struct Request {
    std::string id;
    bool isPublic = false;
    std::optional<std::string> token;  // supplied by the caller
    IPAddr source;
    std::optional<SystemTime> expiry;
  };

  explicit PeerIssuer(const Clock& clock) : clock_(clock) {}
  Result<Issued> issue(const Request& request);
  Result<Issued> create(const Request& request, SystemTime now);
  Status commit(Records next);
  Status syncDirectory();
  Result<access::Policy> policyFor(const Records& records, const access::Policy& staticPolicy) const;

  const Clock& clock_;
  profile::IssuanceConfig config_;
  bool nativeV2_ = false;
  std::string statePath_;
  IssuerLock lock_;
  std::vector<IPAddr> pool_;
  Records records_;
  std::optional<Records> pending_;
  RateWindows rates_;
  std::set<std::string> staticUUIDs_;
  access::Policy staticPolicy_;
  InstallPolicy install_;
  IssuerOptions options_;
};

}  // namespace marlevo::issuance
