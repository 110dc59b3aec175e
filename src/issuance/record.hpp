// One issued peer: a credential the exit handed out at run time, keyed by the
// digest of the request that created it, so that the same request always
// names the same record. Records are never deleted: a revoked or expired
// record keeps its ID without its token, and the request it answered can
// never issue a second credential.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/netaddr.hpp"
#include "core/timefmt.hpp"

namespace marlevo::issuance {

// How long an ended fixed-address record keeps its address, so that a new
// credential never receives packets of a session of the old one.
inline constexpr std::chrono::seconds kAddressHold{300};

enum class Kind : std::uint8_t {
  fixedAddress,  // "": one IPv4 tunnel address of the issuance subnet
  v2UUID,        // "v2_uuid": a subscription credential, leased addressing
  v2Operation,   // "v2_operation": an enrollment credential, leased addressing
};
// The kind's text in the state file.
std::string_view kindName(Kind kind);

struct IssuedPeer {
  bool isPublic = false;
  Kind kind = Kind::fixedAddress;
  IPAddr address;  // invalid for the v2 kinds
  std::string token;  // empty once revoked or retired
  std::optional<SystemTime> expires;
  std::optional<SystemTime> revoked;

  // No revocation, and no expiry or one after `t`.
  bool activeAt(SystemTime t) const { return !revoked && (!expires || t < *expires); }
  // Fixed-address records only: while active, and kAddressHold beyond the
  // earlier of expiry and revocation.
  bool reservesAddressAt(SystemTime t) const;

  friend bool operator==(const IssuedPeer&, const IssuedPeer&) = default;
};

// Record ID -> record: the whole issued state.
using Records = std::map<std::string, IssuedPeer>;

// The labels of the three kinds of request.
inline constexpr std::string_view kInstallationLabel = "installation";  // public enrollment
inline constexpr std::string_view kSubscriptionLabel = "subscription";  // local, 43-character token
inline constexpr std::string_view kUUIDLabel = "uuid";                  // local, UUID token

// Lower-case hex SHA-256 of label, ":" and the token the caller presented.
std::string issuanceID(std::string_view label, std::string_view token);
// Exactly 64 characters of 0-9 and a-f.
bool ValidIssuedID(std::string_view id);

// The record rules for a record read from disk, with its ID and its kind as
// written; on success the record's kind is set.
Status validateRecord(std::string_view id, std::string_view kindText, IssuedPeer& record);

}  // namespace marlevo::issuance
