// The private JSON profiles that configure every role: their records, the
// strict reader, path resolution inside a profile and the content checks
// that belong to the files themselves.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/encoding.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/netaddr.hpp"
#include "core/timefmt.hpp"

namespace marlevo::profile {

// The TUN device; its keys stand at the top level of both profiles.
struct Device {
  std::string interface;
  int mtu = 0;

  // "interface must be 1..15 bytes and mtu must be 1280..65535"
  Status Check() const;
};

struct Client {
  Device device;
  bool dynamicAddress = false;
  std::string transport;
  bool requireECH = false;
  Bytes echConfigList;
  std::string origin;
  std::string token;
  std::string trustFile;
  std::string dialAddress;
  std::vector<IPAddr> addresses;
};

struct PeerToken {
  std::string token;
  std::optional<SystemTime> expiresAt;
};

struct Peer {
  std::vector<PeerToken> tokens;
  std::optional<SystemTime> expiresAt;
  bool disabled = false;
  std::string id;
  std::string token;
  std::vector<IPAddr> addresses;
};

struct ECHKey {
  Bytes config;
  Bytes privateKey;
  std::optional<SystemTime> retireAt;
};

struct ECH {
  std::vector<ECHKey> previousKeys;
  Bytes config;
  Bytes privateKey;
  std::string outerCertFile;
  std::string outerKeyFile;
};

struct IssuanceConfig {
  Prefix subnet;
  std::string origin;
  AddrPort dialAddress;
  std::string socket;
  std::string socketGroup;
  std::int64_t publicLimit = 0;
  std::uint16_t subscriptionV2Port = 0;
};

// max_sessions_per_key: checked for 1..3 as soon as it is decoded.
inline constexpr int kMaxSessionsPerKey = 3;
struct KeySessionLimit {
  int value = 0;
};
// "max_sessions_per_key must be an integer from 1 to 3" unless 1 <= n <= 3.
Status CheckKeySessionLimit(std::int64_t n);

struct Server {
  std::string credentialSource;
  Device device;
  std::optional<Prefix> leasePool;
  std::optional<IssuanceConfig> issuance;
  bool enableH3 = false;
  std::int64_t maxConnections = 0;
  std::optional<KeySessionLimit> maxSessionsPerKey;
  std::optional<ECH> ech;
  std::string listen;
  std::string certFile;
  std::string keyFile;
  std::string homeFile;
  std::vector<Peer> peers;
  // Set when a decoded file had no "peers" array (absent or null), which the
  // exit refuses rather than reading as "no peers".
  bool peersAbsent = false;

  // The effective max_connections: 0 means 128; negative is an error.
  Result<int> ConnectionLimit() const;
  // The effective per-key session limit: the profile's, else 3 with a pool.
  std::optional<int> keySessionLimitOrDefault() const;

  struct PeerMapsResult {
    std::map<std::string, std::string> tokens;
    std::map<std::string, std::vector<IPAddr>> addresses;
  };
  // For a profile of only plain static peers.
  Result<PeerMapsResult> PeerMaps() const;
};

inline constexpr int kDefaultMaxConnections = 128;
inline constexpr std::size_t kMaxProfileBytes = 1 << 20;

// Decoding and encoding. Encoding keeps the key order and omit rules of the
// files; writeProfile adds two-blank indentation and a final line feed.
Status decode(const json::Value& v, Client& out);
Status decode(const json::Value& v, Server& out);
json::Value encode(const Client& c);
json::Value encode(const Server& s);
template <class P>
std::string writeProfile(const P& p) {
  return json::writeIndented(encode(p));
}

// Decodes a whole profile held in memory, with the reader's error texts.
template <class P>
Status decodeProfile(std::string_view data, P& out);

// Reads one private profile: a regular file without group or other bits,
// at most 1 MiB, exactly one JSON value of the record's known keys.
Status Read(const std::string& path, Client& out);
Status Read(const std::string& path, Server& out);

// A path written inside a profile: absolute or empty paths stay as they are,
// others are resolved against the profile's directory.
std::string Relative(const std::string& profilePath, const std::string& path);

// Transport names.
inline constexpr std::string_view kTransportH2 = "h2";
inline constexpr std::string_view kTransportH3 = "h3";
inline constexpr std::string_view kTransportH3H2 = "h3-h2";
// Empty means "h2"; anything else fails with "transport must be h2, h3 or h3-h2".
Result<std::string> NormalizeTransport(std::string_view transport);
inline bool UsesConnectIP(std::string_view transport) {
  return transport == kTransportH3 || transport == kTransportH3H2;
}

// The client checks of loading: read, device, addresses, transport, MTU,
// and the trust file read whole. Returns the profile with its transport
// normalised and the trust file's content.
struct LoadedClient {
  Client profile;
  std::string trustPEM;
};
Result<LoadedClient> LoadClient(const std::string& path);

// An error whose text is its detail's and that also matches `category`.
Error profileError(const Error& detail, const Error& category);

namespace errs {
const Error& notPrivate();        // "config must be a regular private file (chmod 600)"
const Error& tooLarge();          // "config exceeds 1 MiB"
const Error& trailingData();      // "unexpected trailing config data"
const Error& invalidTLSMaterial();  // "invalid TLS or ECH material"
const Error& requiresRestart();     // "configuration requires restart"
}  // namespace errs

}  // namespace marlevo::profile
