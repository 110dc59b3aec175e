#include "config/provision.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "config/material.hpp"
#include "config/staging.hpp"
#include "core/files.hpp"
#include "core/netaddr.hpp"
#include "carrier/token.hpp"

namespace marlevo::config {

namespace {

constexpr std::string_view kInterface = "mar0";
constexpr int kMTU = 1280;
constexpr std::string_view kCertFile = "exit.pem";
constexpr std::string_view kKeyFile = "exit-key.pem";
constexpr std::string_view kInitPeer = "peer-1";
constexpr std::string_view kStagingPrefix = ".marlevo-provision-";

std::vector<IPAddr> initAddresses() { return {IPAddr::v4(10, 77, 0, 2), *IPAddr::parse("fd77:77::2")}; }

std::string originFor(const std::string& host, std::int64_t port) {
  return "https://" + joinHostPort(host, std::to_string(port));
}

bool isIPLiteral(std::string_view s) { return IPAddr::parse(s).has_value(); }

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

profile::Server serverTemplate(std::int64_t port) {
  profile::Server s;
  s.device = {std::string(kInterface), kMTU};
  s.listen = ":" + std::to_string(port);
  s.certFile = std::string(kCertFile);
  s.keyFile = std::string(kKeyFile);
  return s;
}

profile::Client clientTemplate(const std::string& host, std::int64_t port) {
  profile::Client c;
  c.device = {std::string(kInterface), kMTU};
  c.origin = originFor(host, port);
  c.trustFile = std::string(kCertFile);
  return c;
}

}  // namespace

json::Value clientBundle(const profile::Client& client, const std::string& trustPEM) {
  json::ObjectWriter w;
  w.put("format", json::Value(kBundleFormat)).put("profile", profile::encode(client)).put("trust_pem", json::Value(trustPEM));
  return std::move(w).done();
}

std::string writeClientBundle(const profile::Client& client, const std::string& trustPEM) {
  return json::writeIndented(clientBundle(client, trustPEM));
}

Status InitTransport(const std::string& dir, const std::string& host, std::int64_t port, const std::string& publicName,
                     const std::string& dialAddress, const std::string& transportName) {
  auto transport = profile::NormalizeTransport(transportName);
  if (!transport) return fail(transport.error());
  if (*transport != profile::kTransportH2 && dialAddress.empty()) return fail("HTTP/3 requires -dial-address IP:port");
  if (dir.empty() || !validHost(host) || port < 1 || port > 65535) {
    return fail("expected a new directory, a DNS name or IP, and a valid port");
  }
  if (!dialAddress.empty()) {
    auto dial = AddrPort::parse(dialAddress);
    if (!dial || dial->port() == 0 || dial->addr().isUnspecified() || dial->addr().isMulticast()) {
      return fail("dial address must be a unicast IP:port");
    }
  }
  if (!publicName.empty()) {
    bool ok = !dialAddress.empty() && validHost(publicName) && publicName.find('.') != std::string::npos &&
              !isIPLiteral(publicName) && !isIPLiteral(host) && !equalFold(host, publicName);
    if (!ok) return fail("ECH requires distinct exit and public DNS names, plus an explicit -dial-address IP:port");
  }

  auto cert = certificate(host);
  if (!cert) return fail(cert.error());
  auto token = carrier::NewToken();
  if (!token) return fail(token.error());

  profile::Server server = serverTemplate(port);
  server.enableH3 = profile::UsesConnectIP(*transport);
  profile::Peer peer;
  peer.id = std::string(kInitPeer);
  peer.token = *token;
  peer.addresses = initAddresses();
  server.peers.push_back(peer);

  profile::Client client = clientTemplate(host, port);
  client.token = *token;
  client.addresses = initAddresses();
  client.dialAddress = dialAddress;
  if (*transport != profile::kTransportH2) client.transport = *transport;

  FileMap files{{std::string(kCertFile), cert->certificate}, {std::string(kKeyFile), cert->key}};
  if (!publicName.empty()) {
    auto ech = newECH(publicName);
    if (!ech) return fail(ech.error());
    auto outer = certificate(publicName);
    if (!outer) return fail(outer.error());
    files[ech->ech.outerCertFile] = outer->certificate;
    files[ech->ech.outerKeyFile] = outer->key;
    server.ech = ech->ech;
    client.requireECH = true;
    client.echConfigList = ech->configList;
  }
  files["client.json"] = profile::writeProfile(client);
  return stageProfile(dir, server, std::move(files));
}

Status Provision(const std::string& dir, const std::string& ipText, const std::string& hostText, std::int64_t port,
                 const std::string& subnetText) {
  auto ip = IPAddr::parse(ipText);
  if (!ip || !ip->is4() || !(ip->isGlobalUnicast() || ip->isLoopback())) {
    return fail("-ip must be a literal unicast IPv4 address");
  }
  std::string host = hostText.empty() ? ip->toString() : hostText;
  if (!validHost(host)) return fail("-host must be the exit IPv4 address or a DNS name");
  if (auto hostIP = IPAddr::parse(host); hostIP && *hostIP != *ip) {
    return fail("-host must be the exit IPv4 address or a DNS name");
  }
  if (port < 1 || port > 65535 || dir.empty()) {
    return fail("a new output directory and TCP/UDP port in 1..65535 are required");
  }
  auto subnet = Prefix::parse(subnetText);
  if (!subnet || !managedIPv4Subnet(*subnet) || subnet->contains(*ip)) {
    return fail("-subnet must be an aligned private IPv4 /23 or /24 separate from the exit");
  }

  const std::string target = absolutePath(dir);
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) return fail(target + ": file already exists");
  if (errno != ENOENT) return fail(Error::fromErrno(errno, "lstat " + target));

  auto staging = StagingTree::make(dirName(target), kStagingPrefix);
  if (!staging) return fail(staging.error());
  const std::string clientsDir = joinPath(staging->path(), "clients");
  if (auto s = stage(clientsDir, {}); !s) return s;

  auto cert = certificate(host);
  if (!cert) return fail(cert.error());

  profile::Server server = serverTemplate(port);
  server.enableH3 = true;
  std::uint32_t next = subnet->addr().v4HostOrder() + 2;
  for (const char* name : {"android", "linux"}) {
    IPAddr address = IPAddr::v4(next++);
    auto token = carrier::NewToken();
    if (!token) return fail(token.error());
    profile::Client client = clientTemplate(host, port);
    client.transport = std::string(profile::kTransportH3H2);
    client.trustFile = server.certFile;
    client.dialAddress = ip->toString() + ":" + std::to_string(port);
    client.token = *token;
    client.addresses = {address};
    FileMap files{{"client.json", profile::writeProfile(client)},
                  {"client.marlevo.json", writeClientBundle(client, cert->certificate)},
                  {server.certFile, cert->certificate}};
    if (auto s = stage(joinPath(clientsDir, name), files); !s) return s;
    profile::Peer peer;
    peer.id = name;
    peer.token = *token;
    peer.addresses = {address};
    server.peers.push_back(peer);
  }
  FileMap serverFiles{{server.certFile, cert->certificate}, {server.keyFile, cert->key}};
  if (auto s = stageProfile(joinPath(staging->path(), "server"), server, serverFiles); !s) return s;
  if (auto s = staging->publish(target); !s) return s;
  if (auto s = syncProfilePath(dirName(target)); !s) {
    return fail(Error::wrapping("published " + target + " but could not sync its parent directory: " + s.error().text(),
                            {s.error()}));
  }
  return {};
}

}  // namespace marlevo::config
