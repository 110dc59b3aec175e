#include "profile/profile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


#include "core/files.hpp"

namespace marlevo::profile {

namespace errs {
const Error& notPrivate() {
  static const Error e = Error::make("config must be a regular private file (chmod 600)");
  return e;
}
const Error& tooLarge() {
  static const Error e = Error::make("config exceeds 1 MiB");
  return e;
}
const Error& trailingData() {
  static const Error e = Error::make("unexpected trailing config data");
  return e;
}
const Error& invalidTLSMaterial() {
  static const Error e = Error::make("invalid TLS or ECH material");
  return e;
}
const Error& requiresRestart() {
  static const Error e = Error::make("configuration requires restart");
  return e;
}
}  // namespace errs

Error profileError(const Error& detail, const Error& category) {
  return Error::wrapping(detail.text(), {detail, category});
}

Status Device::Check() const {
  if (interface.empty() || interface.size() > 15 || mtu < 1280 || mtu > 65535) {
    return fail("interface must be 1..15 bytes and mtu must be 1280..65535");
  }
  return {};
}

Status CheckKeySessionLimit(std::int64_t n) {
  if (n < 1 || n > kMaxSessionsPerKey) {
    return fail("max_sessions_per_key must be an integer from 1 to " + std::to_string(kMaxSessionsPerKey));
  }
  return {};
}

Result<int> Server::ConnectionLimit() const {
  if (maxConnections < 0) return fail("max_connections must be nonnegative");
  if (maxConnections == 0) return kDefaultMaxConnections;
  if (maxConnections > INT32_MAX) return int(INT32_MAX);
  return int(maxConnections);
}

std::optional<int> Server::keySessionLimitOrDefault() const {
  if (maxSessionsPerKey) return maxSessionsPerKey->value;
  if (leasePool) return kMaxSessionsPerKey;
  return std::nullopt;
}

Result<Server::PeerMapsResult> Server::PeerMaps() const {
  if (listen.empty() || certFile.empty() || keyFile.empty() || peers.empty()) {
    return fail("listen, cert_file, key_file and at least one peer are required");
  }
  PeerMapsResult out;
  for (const Peer& p : peers) {
    if (p.disabled || p.expiresAt || !p.tokens.empty()) {
      return fail("rotating or disabled credentials require the live registry");
    }
    if (out.tokens.contains(p.id)) return fail("duplicate peer ID");
    out.tokens.emplace(p.id, p.token);
    out.addresses.emplace(p.id, p.addresses);
  }
  return out;
}

// Decoding -----------------------------------------------------------------

namespace {

using json::ObjectReader;
using json::Value;

void deviceFields(ObjectReader& r, Device& d) { r.field("interface", d.interface).field("mtu", d.mtu); }

Status decodePeerToken(const Value& v, PeerToken& t) {
  ObjectReader r(v, "PeerToken");
  r.field("token", t.token).field("expires_at", t.expiresAt);
  return r.finish();
}

Status decodePeer(const Value& v, Peer& p) {
  ObjectReader r(v, "Peer");
  r.custom("tokens", [&](const Value& x) { return json::decodeList(x, p.tokens, decodePeerToken); })
      .field("expires_at", p.expiresAt)
      .field("disabled", p.disabled)
      .field("id", p.id)
      .field("token", p.token)
      .field("addresses", p.addresses);
  return r.finish();
}

Status decodeECHKey(const Value& v, ECHKey& k) {
  ObjectReader r(v, "ECHKey");
  r.field("config", k.config).field("private_key", k.privateKey).field("retire_at", k.retireAt);
  return r.finish();
}

Status decodeECH(const Value& v, ECH& e) {
  ObjectReader r(v, "ECH");
  r.custom("previous_keys", [&](const Value& x) { return json::decodeList(x, e.previousKeys, decodeECHKey); })
      .field("config", e.config)
      .field("private_key", e.privateKey)
      .field("outer_cert_file", e.outerCertFile)
      .field("outer_key_file", e.outerKeyFile);
  return r.finish();
}

Status decodeIssuance(const Value& v, IssuanceConfig& c) {
  ObjectReader r(v, "IssuanceConfig");
  r.field("subnet", c.subnet)
      .field("origin", c.origin)
      .field("dial_address", c.dialAddress)
      .field("socket", c.socket)
      .field("socket_group", c.socketGroup)
      .field("public_limit", c.publicLimit)
      .field("subscription_v2_port", c.subscriptionV2Port);
  return r.finish();
}

// A present value, even null, must be an integer in range; only an absent
// key means "default".
Status decodeKeySessionLimit(const Value& v, std::optional<KeySessionLimit>& out) {
  auto limitError = [] { return CheckKeySessionLimit(0); };
  if (!v.is_int64()) return limitError();
  if (auto s = CheckKeySessionLimit(v.as_int64()); !s) return s;
  out = KeySessionLimit{int(v.as_int64())};
  return {};
}

template <class T, class F>
std::function<Status(const Value&)> optionalRecord(std::optional<T>& dest, F decodeFn) {
  return [&dest, decodeFn](const Value& v) -> Status {
    if (v.is_null()) {
      dest.reset();
      return {};
    }
    T item{};
    if (auto s = decodeFn(v, item); !s) return s;
    dest = std::move(item);
    return {};
  };
}

}  // namespace

Status decode(const Value& v, Client& c) {
  ObjectReader r(v, "Client");
  deviceFields(r, c.device);
  r.field("dynamic_address", c.dynamicAddress)
      .field("transport", c.transport)
      .field("require_ech", c.requireECH)
      .field("ech_config_list", c.echConfigList)
      .field("origin", c.origin)
      .field("token", c.token)
      .field("trust_file", c.trustFile)
      .field("dial_address", c.dialAddress)
      .field("addresses", c.addresses);
  return r.finish();
}

Status decode(const Value& v, Server& s) {
  ObjectReader r(v, "Server");
  r.field("credential_source", s.credentialSource);
  deviceFields(r, s.device);
  r.custom("lease_pool",
           [&](const Value& x) -> Status {
             Prefix p;
             if (auto st = json::decode(x, p); !st) return st;
             if (p.valid()) s.leasePool = p;
             else s.leasePool.reset();
             return {};
           })
      .custom("issuance", optionalRecord(s.issuance, decodeIssuance))
      .field("enable_h3", s.enableH3)
      .field("max_connections", s.maxConnections)
      .custom("max_sessions_per_key", [&](const Value& x) { return decodeKeySessionLimit(x, s.maxSessionsPerKey); })
      .custom("ech", optionalRecord(s.ech, decodeECH))
      .field("listen", s.listen)
      .field("cert_file", s.certFile)
      .field("key_file", s.keyFile)
      .field("home_file", s.homeFile)
      .custom("peers", [&](const Value& x) {
        s.peersAbsent = !x.is_array();
        return json::decodeList(x, s.peers, decodePeer);
      });
  s.peersAbsent = true;
  return r.finish();
}

// Encoding -----------------------------------------------------------------

namespace {

using json::ObjectWriter;

void putDevice(ObjectWriter& w, const Device& d) {
  w.put("interface", json::encode(d.interface)).put("mtu", Value(d.mtu));
}

Value encodePeer(const Peer& p) {
  ObjectWriter w;
  boost::json::array tokens;
  for (const auto& t : p.tokens) {
    ObjectWriter tw;
    tw.put("token", json::encode(t.token));
    if (t.expiresAt) tw.put("expires_at", json::encode(*t.expiresAt));
    tokens.push_back(std::move(tw).done());
  }
  w.putUnlessEmpty("tokens", Value(std::move(tokens)), p.tokens.empty());
  if (p.expiresAt) w.put("expires_at", json::encode(*p.expiresAt));
  w.putUnlessEmpty("disabled", Value(p.disabled), !p.disabled)
      .put("id", json::encode(p.id))
      .putUnlessEmpty("token", json::encode(p.token), p.token.empty())
      .put("addresses", json::encodeAddrs(p.addresses));
  return std::move(w).done();
}

Value encodeECHKey(const ECHKey& k) {
  ObjectWriter w;
  w.put("config", json::encode(k.config)).put("private_key", json::encode(k.privateKey));
  if (k.retireAt) w.put("retire_at", json::encode(*k.retireAt));
  return std::move(w).done();
}

Value encodeECH(const ECH& e) {
  ObjectWriter w;
  boost::json::array prev;
  for (const auto& k : e.previousKeys) prev.push_back(encodeECHKey(k));
  w.putUnlessEmpty("previous_keys", Value(std::move(prev)), e.previousKeys.empty())
      .put("config", json::encode(e.config))
      .put("private_key", json::encode(e.privateKey))
      .put("outer_cert_file", json::encode(e.outerCertFile))
      .put("outer_key_file", json::encode(e.outerKeyFile));
  return std::move(w).done();
}

Value encodeIssuance(const IssuanceConfig& c) {
  ObjectWriter w;
  w.put("subnet", json::encode(c.subnet))
      .put("origin", json::encode(c.origin))
      .put("dial_address", json::encode(c.dialAddress))
      .put("socket", json::encode(c.socket))
      .putUnlessEmpty("socket_group", json::encode(c.socketGroup), c.socketGroup.empty())
      .put("public_limit", Value(c.publicLimit))
      .putUnlessEmpty("subscription_v2_port", Value(c.subscriptionV2Port), c.subscriptionV2Port == 0);
  return std::move(w).done();
}

}  // namespace

Value encode(const Client& c) {
  ObjectWriter w;
  putDevice(w, c.device);
  w.putUnlessEmpty("dynamic_address", Value(c.dynamicAddress), !c.dynamicAddress)
      .putUnlessEmpty("transport", json::encode(c.transport), c.transport.empty())
      .putUnlessEmpty("require_ech", Value(c.requireECH), !c.requireECH)
      .putUnlessEmpty("ech_config_list", json::encode(c.echConfigList), c.echConfigList.empty())
      .put("origin", json::encode(c.origin))
      .put("token", json::encode(c.token))
      .putUnlessEmpty("trust_file", json::encode(c.trustFile), c.trustFile.empty())
      .putUnlessEmpty("dial_address", json::encode(c.dialAddress), c.dialAddress.empty())
      .put("addresses", json::encodeAddrs(c.addresses));
  return std::move(w).done();
}

Value encode(const Server& s) {
  ObjectWriter w;
  w.putUnlessEmpty("credential_source", json::encode(s.credentialSource), s.credentialSource.empty());
  putDevice(w, s.device);
  if (s.leasePool) w.put("lease_pool", json::encode(*s.leasePool));
  if (s.issuance) w.put("issuance", encodeIssuance(*s.issuance));
  w.putUnlessEmpty("enable_h3", Value(s.enableH3), !s.enableH3)
      .putUnlessEmpty("max_connections", Value(s.maxConnections), s.maxConnections == 0);
  if (s.maxSessionsPerKey) w.put("max_sessions_per_key", Value(s.maxSessionsPerKey->value));
  if (s.ech) w.put("ech", encodeECH(*s.ech));
  w.put("listen", json::encode(s.listen))
      .put("cert_file", json::encode(s.certFile))
      .put("key_file", json::encode(s.keyFile))
      .putUnlessEmpty("home_file", json::encode(s.homeFile), s.homeFile.empty());
  boost::json::array peers;
  for (const auto& p : s.peers) peers.push_back(encodePeer(p));
  w.put("peers", Value(std::move(peers)));
  return std::move(w).done();
}

// Reading ------------------------------------------------------------------

template <class P>
Status decodeProfile(std::string_view data, P& out) {
  std::size_t used = 0;
  auto v = json::parseFirst(data, &used);
  if (!v) return fail(wrapPrefix("invalid config", v.error()));
  P decoded{};
  if (auto s = decode(*v, decoded); !s) return fail(wrapPrefix("invalid config", s.error()));
  if (!json::onlyWhitespace(data.substr(used))) return fail(errs::trailingData());
  out = std::move(decoded);
  return {};
}
template Status decodeProfile(std::string_view, Client&);
template Status decodeProfile(std::string_view, Server&);

namespace {

template <class P>
Status readProfile(const std::string& path, P& out) {
  // Non-blocking, so that a FIFO is refused below instead of waiting for a
  // writer; reads of a regular file are not affected.
  UniqueFD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail(Error::fromErrno(errno, "open " + path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::fromErrno(errno, "stat " + path));
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) return fail(errs::notPrivate());
  auto data = readAtMost(fd.get(), kMaxProfileBytes + 1);
  if (!data) return fail(data.error());
  if (data->size() > kMaxProfileBytes) return fail(errs::tooLarge());
  return decodeProfile(*data, out);
}

}  // namespace

Status Read(const std::string& path, Client& out) { return readProfile(path, out); }
Status Read(const std::string& path, Server& out) { return readProfile(path, out); }

std::string Relative(const std::string& profilePath, const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  return joinPath(dirName(profilePath), path);
}

Result<std::string> NormalizeTransport(std::string_view transport) {
  if (transport.empty()) return std::string(kTransportH2);
  if (transport == kTransportH2 || transport == kTransportH3 || transport == kTransportH3H2) {
    return std::string(transport);
  }
  return fail("transport must be h2, h3 or h3-h2");
}

Result<LoadedClient> LoadClient(const std::string& path) {
  LoadedClient out;
  if (auto s = Read(path, out.profile); !s) return fail(s.error());
  Client& c = out.profile;
  if (auto s = c.device.Check(); !s) return fail(s.error());
  if (c.addresses.empty()) return fail("client needs assigned addresses");
  auto transport = NormalizeTransport(c.transport);
  if (!transport) return fail(transport.error());
  c.transport = *transport;
  if (UsesConnectIP(c.transport) && c.device.mtu != 1280) return fail("CONNECT-IP requires a 1280-byte tunnel MTU");
  if (!c.trustFile.empty()) {
    auto pem = readFile(Relative(path, c.trustFile));
    if (!pem) return fail(pem.error());
    out.trustPEM = std::move(*pem);
  }
  return out;
}

}  // namespace marlevo::profile
