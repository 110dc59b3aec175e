// The Russian-services policy: whether a DNS name belongs to a Russian
// service and whether an IP address belongs to a Russian network, so that
// split routing can send that traffic through the host network instead of
// the tunnel. The policy is built from the data compiled into the program,
// verified against its manifest (sizes, record counts, SHA-256 digests and a
// version derived from them), and never used when verification fails.
//
// A Policy is immutable once built: Domain, IP and Version are safe from any
// number of threads without locking.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/error.hpp"
#include "core/netaddr.hpp"

namespace marlevo::rupolicy {

namespace errs {
const Error& unsupportedManifest();  // "unsupported routing manifest"
const Error& versionDiffers();       // "routing policy version differs from content"
}  // namespace errs

// A prefix as the closed range of addresses it covers.
struct Range4 {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
};
// An IPv6 address as two big-endian halves, ordered as the address is.
struct Addr6 {
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;
  friend auto operator<=>(const Addr6&, const Addr6&) = default;
};
struct Range6 {
  Addr6 first;
  Addr6 last;
};

// A set of names looked up by string_view without building a string.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using NameSet = std::unordered_set<std::string, NameHash, std::equal_to<>>;

// Reads one file of the data tree by its path ("data/manifest.json").
using DataReader = std::function<Result<std::string_view>(std::string_view path)>;

class Policy {
 public:
  // True when a rule covers `name`, given in any form canonical() accepts:
  // an exact rule for its canonical form, or a suffix rule for it or for a
  // name it lies below. An invalid name matches nothing.
  bool Domain(std::string_view name) const;
  // True when a prefix contains `addr`. An IPv4-mapped IPv6 address is
  // looked up as IPv4; an invalid address or one with a zone gives false.
  bool IP(const IPAddr& addr) const;
  // The manifest's version: 20 hex digits derived from the data's digests.
  const std::string& Version() const { return version_; }

  const NameSet& exact() const { return exact_; }
  const NameSet& suffix() const { return suffix_; }
  // The prefixes in file order: ascending and disjoint.
  std::span<const Range4> v4() const { return v4_; }
  std::span<const Range6> v6() const { return v6_; }

 private:
  friend Result<std::shared_ptr<const Policy>> readPolicy(const DataReader& read);
  Policy() = default;

  std::string version_;
  NameSet exact_;
  NameSet suffix_;
  std::vector<Range4> v4_;
  std::vector<Range6> v6_;
};

using PolicyPtr = std::shared_ptr<const Policy>;

// The process-wide policy from the embedded data. The first call reads and
// verifies it (once, also under concurrent first calls); every call returns
// that same result, a load error included.
const Result<PolicyPtr>& loadPolicy();

// A freshly read and verified policy from the embedded data, or from `read`.
// The first failed check is the result; see policy.cpp for their order.
Result<PolicyPtr> readPolicy();
Result<PolicyPtr> readPolicy(const DataReader& read);

}  // namespace marlevo::rupolicy
