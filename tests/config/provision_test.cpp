#include "config/provision.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "config/material.hpp"
#include "config/staging.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "tls/cert.hpp"
#include "tls/ech.hpp"
#include "carrier/token.hpp"

namespace marlevo::config {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/marlevo-config-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string sub(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

template <class P>
P readBack(const std::string& path) {
  P p;
  auto s = profile::Read(path, p);
  EXPECT_TRUE(s) << path << ": " << (s ? "" : s.error().text());
  return p;
}

TEST(ValidHost, Names) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"vpn.example.com", true},
      {"a-b.c1.example", true},
      {"localhost", true},
      {"127.0.0.1", true},
      {"2001:db8::1", true},
      {"-a.example", false},
      {"a-.example", false},
      {"a..example", false},
      {".example", false},
      {"example.", false},
      {std::string(63, 'a') + ".example", true},
      {std::string(64, 'a') + ".example", false},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd'), true},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(62, 'd'), false},
      {"0.0.0.0", false},
      {"::", false},
      {"224.0.0.1", false},
      {"fe80::1%eth0", false},
      {"under_score.example", false},
      {"space .example", false},
      {"", false},
  };
  for (const auto& [host, ok] : cases) EXPECT_EQ(validHost(host), ok) << host;
}

TEST(Certificate, NameGoesToTheRightKindOfAlternativeName) {
  for (const std::string host : {"192.0.2.7", "vpn.example.com"}) {
    SCOPED_TRACE(host);
    auto pem = certificate(host);
    ASSERT_TRUE(pem) << pem.error().text();
    auto chain = tls::parseCertifiedKey(pem->certificate, pem->key);
    ASSERT_TRUE(chain) << chain.error().text();
    const tls::Certificate& leaf = chain->leaf();
    EXPECT_EQ(leaf.commonName(), host);
    bool isIP = IPAddr::parse(host).has_value();
    EXPECT_EQ(leaf.ipAddresses().size(), isIP ? 1u : 0u);
    EXPECT_EQ(leaf.dnsNames().size(), isIP ? 0u : 1u);
    auto now = std::chrono::system_clock::now();
    EXPECT_LE(leaf.notBefore(), now - std::chrono::minutes(4));
    EXPECT_GT(leaf.notAfter(), now + std::chrono::days(364));
    EXPECT_LT(leaf.notAfter(), now + std::chrono::days(367));
  }
}

TEST(NewECH, ConfigurationLayout) {
  auto made = newECH("front.example.com");
  ASSERT_TRUE(made) << made.error().text();
  const Bytes& c = made->ech.config;
  ASSERT_EQ(c.size(), 4u + 1 + 2 + 2 + 32 + 2 + 4 + 1 + 1 + 17 + 2);
  EXPECT_EQ(c[0], 0xfe);
  EXPECT_EQ(c[1], 0x0d);
  EXPECT_EQ(std::size_t(c[2] << 8 | c[3]), c.size() - 4);
  EXPECT_EQ(c[5], 0x00);
  EXPECT_EQ(c[6], 0x20);  // X25519 HKDF-SHA256
  EXPECT_EQ(made->ech.privateKey.size(), 32u);
  EXPECT_EQ(made->ech.outerCertFile, "public.pem");
  EXPECT_EQ(made->ech.outerKeyFile, "public-key.pem");
  ASSERT_EQ(made->configList.size(), c.size() + 2);
  EXPECT_EQ(std::size_t(made->configList[0] << 8 | made->configList[1]), c.size());
  auto name = tls::echConfigPublicName(c);
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "front.example.com");
}

TEST(Init, ValidationInOrder) {
  struct Case {
    std::string host, publicName, dial, transport;
    std::int64_t port;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"localhost", "", "", "quic", 8443, "transport must be h2, h3 or h3-h2"},
      {"localhost", "", "", "h3", 8443, "HTTP/3 requires -dial-address IP:port"},
      {"localhost", "", "", "h3-h2", 8443, "HTTP/3 requires -dial-address IP:port"},
      {"bad_host", "", "", "h2", 8443, "expected a new directory, a DNS name or IP, and a valid port"},
      {"localhost", "", "", "h2", 0, "expected a new directory, a DNS name or IP, and a valid port"},
      {"localhost", "", "", "h2", 65536, "expected a new directory, a DNS name or IP, and a valid port"},
      {"localhost", "", "192.0.2.1", "h2", 8443, "dial address must be a unicast IP:port"},
      {"localhost", "", "0.0.0.0:8443", "h2", 8443, "dial address must be a unicast IP:port"},
      {"localhost", "", "224.0.0.1:8443", "h2", 8443, "dial address must be a unicast IP:port"},
      {"localhost", "", "192.0.2.1:0", "h2", 8443, "dial address must be a unicast IP:port"},
      {"vpn.example.com", "front.example.com", "", "h2", 8443,
       "ECH requires distinct exit and public DNS names, plus an explicit -dial-address IP:port"},
      {"vpn.example.com", "VPN.example.com", "192.0.2.1:8443", "h2", 8443,
       "ECH requires distinct exit and public DNS names, plus an explicit -dial-address IP:port"},
      {"192.0.2.1", "front.example.com", "192.0.2.1:8443", "h2", 8443,
       "ECH requires distinct exit and public DNS names, plus an explicit -dial-address IP:port"},
      {"vpn.example.com", "frontname", "192.0.2.1:8443", "h2", 8443,
       "ECH requires distinct exit and public DNS names, plus an explicit -dial-address IP:port"},
      {"vpn.example.com", "192.0.2.9", "192.0.2.1:8443", "h2", 8443,
       "ECH requires distinct exit and public DNS names, plus an explicit -dial-address IP:port"},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error + " / " + c.host + " / " + c.publicName);
    auto s = InitTransport(tmp.sub("out"), c.host, c.port, c.publicName, c.dial, c.transport);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), c.error);
    EXPECT_FALSE(fs::exists(tmp.sub("out")));
  }
  auto s = InitTransport("", "localhost", 8443, "", "", "h2");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "expected a new directory, a DNS name or IP, and a valid port");
}

TEST(Init, DefaultsMakeMatchingPrivateProfiles) {
  TempDir tmp;
  std::string dir = tmp.sub("deploy");
  ASSERT_TRUE(InitTransport(dir, "localhost", 8443, "", "", "h2"));
  EXPECT_EQ(modeOf(dir), 0700u);
  for (const char* f : {"server.json", "client.json", "exit.pem", "exit-key.pem"}) EXPECT_EQ(modeOf(dir + "/" + f), 0600u) << f;
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 4);

  auto server = readBack<profile::Server>(dir + "/server.json");
  EXPECT_EQ(server.listen, ":8443");
  EXPECT_FALSE(server.enableH3);
  EXPECT_EQ(server.device.interface, "mar0");
  EXPECT_EQ(server.device.mtu, 1280);
  ASSERT_EQ(server.peers.size(), 1u);
  EXPECT_EQ(server.peers[0].id, "peer-1");
  EXPECT_TRUE(carrier::ValidToken(server.peers[0].token));

  auto loaded = profile::LoadClient(dir + "/client.json");
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->profile.origin, "https://localhost:8443");
  EXPECT_EQ(loaded->profile.token, server.peers[0].token);
  EXPECT_EQ(loaded->profile.addresses, server.peers[0].addresses);
  EXPECT_EQ(loaded->profile.transport, "h2");
  auto certs = tls::parseCertificates(loaded->trustPEM);
  ASSERT_TRUE(certs);
  EXPECT_EQ(certs->front().dnsNames(), std::vector<std::string>{"localhost"});

  // A second run never touches the first deployment.
  std::string before = *readFile(dir + "/server.json");
  auto again = InitTransport(dir, "localhost", 8443, "", "", "h2");
  ASSERT_FALSE(again);
  EXPECT_EQ(systemCode(again.error()), std::errc::file_exists);
  EXPECT_EQ(*readFile(dir + "/server.json"), before);
}

TEST(Init, HTTP3AndECH) {
  TempDir tmp;
  std::string h3 = tmp.sub("h3");
  ASSERT_TRUE(InitTransport(h3, "vpn.example.com", 9443, "", "192.0.2.1:9443", "h3"));
  EXPECT_TRUE(readBack<profile::Server>(h3 + "/server.json").enableH3);
  auto client = readBack<profile::Client>(h3 + "/client.json");
  EXPECT_EQ(client.transport, "h3");
  EXPECT_EQ(client.dialAddress, "192.0.2.1:9443");
  EXPECT_EQ(client.origin, "https://vpn.example.com:9443");

  std::string ech = tmp.sub("ech");
  ASSERT_TRUE(InitTransport(ech, "vpn.example.com", 8443, "front.example.com", "192.0.2.1:8443", "h2"));
  auto server = readBack<profile::Server>(ech + "/server.json");
  ASSERT_TRUE(server.ech);
  EXPECT_EQ(server.ech->outerCertFile, "public.pem");
  auto echClient = readBack<profile::Client>(ech + "/client.json");
  EXPECT_TRUE(echClient.requireECH);
  EXPECT_EQ(echClient.echConfigList.size(), server.ech->config.size() + 2);
  auto outer = tls::parseCertifiedKey(*readFile(ech + "/public.pem"), *readFile(ech + "/public-key.pem"));
  ASSERT_TRUE(outer) << outer.error().text();
  EXPECT_TRUE(outer->leaf().matchesHost("front.example.com"));
  EXPECT_TRUE(tls::checkEchKey(tls::EchKey{server.ech->config, server.ech->privateKey, false, std::nullopt}));
}

TEST(Provision, Validation) {
  struct Case {
    std::string ip, host, subnet;
    std::int64_t port;
    std::string error;
  };
  const std::string ipErr = "-ip must be a literal unicast IPv4 address";
  const std::string hostErr = "-host must be the exit IPv4 address or a DNS name";
  const std::string subnetErr = "-subnet must be an aligned private IPv4 /23 or /24 separate from the exit";
  const std::vector<Case> cases = {
      {"2001:db8::1", "", "10.77.0.0/24", 8443, ipErr},
      {"::ffff:192.0.2.1", "", "10.77.0.0/24", 8443, ipErr},
      {"vpn.example.com", "", "10.77.0.0/24", 8443, ipErr},
      {"0.0.0.0", "", "10.77.0.0/24", 8443, ipErr},
      {"224.0.0.1", "", "10.77.0.0/24", 8443, ipErr},
      {"192.0.2.1", "192.0.2.2", "10.77.0.0/24", 8443, hostErr},
      {"192.0.2.1", "bad_name", "10.77.0.0/24", 8443, hostErr},
      {"192.0.2.1", "", "10.77.0.0/24", 0, "a new output directory and TCP/UDP port in 1..65535 are required"},
      {"192.0.2.1", "", "10.77.1.0/23", 8443, subnetErr},
      {"192.0.2.1", "", "10.76.0.0/22", 8443, subnetErr},
      {"192.0.2.1", "", "198.51.100.0/24", 8443, subnetErr},
      {"10.77.0.9", "", "10.77.0.0/24", 8443, subnetErr},
      {"192.0.2.1", "", "nonsense", 8443, subnetErr},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip + " " + c.host + " " + c.subnet);
    auto s = Provision(tmp.sub("p"), c.ip, c.host, c.port, c.subnet);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), c.error);
  }
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(Provision, PublishesOneCompleteTree) {
  TempDir tmp;
  std::string target = tmp.sub("fleet");
  ASSERT_TRUE(Provision(target, "127.0.0.1", "vpn.example.com", 8443, "10.77.1.0/24"));
  for (const char* d : {"", "/server", "/clients", "/clients/android", "/clients/linux"}) {
    EXPECT_EQ(modeOf(target + d), 0700u) << d;
  }
  // No staging directory is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);

  auto server = readBack<profile::Server>(target + "/server/server.json");
  EXPECT_TRUE(server.enableH3);
  EXPECT_FALSE(server.leasePool);
  ASSERT_EQ(server.peers.size(), 2u);
  const std::vector<std::pair<std::string, std::string>> want = {{"android", "10.77.1.2"}, {"linux", "10.77.1.3"}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& [name, addr] = want[i];
    SCOPED_TRACE(name);
    EXPECT_EQ(server.peers[i].id, name);
    std::string dir = target + "/clients/" + name;
    auto loaded = profile::LoadClient(dir + "/client.json");
    ASSERT_TRUE(loaded) << loaded.error().text();
    const auto& c = loaded->profile;
    EXPECT_EQ(c.transport, "h3-h2");
    EXPECT_EQ(c.dialAddress, "127.0.0.1:8443");
    EXPECT_EQ(c.origin, "https://vpn.example.com:8443");
    EXPECT_EQ(c.token, server.peers[i].token);
    ASSERT_EQ(c.addresses.size(), 1u);
    EXPECT_EQ(c.addresses[0].toString(), addr);
    EXPECT_EQ(server.peers[i].addresses, c.addresses);
    EXPECT_EQ(modeOf(dir + "/client.marlevo.json"), 0600u);
    auto bundle = json::parse(*readFile(dir + "/client.marlevo.json"));
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->at("format").as_string(), "marlevo-client-v1");
    EXPECT_EQ(std::string(bundle->at("trust_pem").as_string()), *readFile(target + "/server/exit.pem"));
    profile::Client inBundle;
    ASSERT_TRUE(profile::decode(bundle->at("profile"), inBundle));
    EXPECT_EQ(profile::writeProfile(inBundle), *readFile(dir + "/client.json"));
  }
  EXPECT_NE(server.peers[0].token, server.peers[1].token);

  std::string before = *readFile(target + "/server/server.json");
  auto again = Provision(target, "127.0.0.1", "", 8443, "10.77.0.0/24");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), target + ": file already exists");
  EXPECT_EQ(*readFile(target + "/server/server.json"), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

TEST(Staging, FailuresLeaveNothing) {
  TempDir tmp;
  EXPECT_EQ(stage("", {}).error().text(), "provide a new private output directory");

  // A name that cannot be created as a file stops the loop and undoes it.
  std::string dir = tmp.sub("s");
  auto s = stage(dir, {{"a.txt", "a"}, {"no/such/dir", "x"}});
  ASSERT_FALSE(s);
  EXPECT_FALSE(fs::exists(dir));

  ASSERT_TRUE(stage(dir, {{"a.txt", "a"}}));
  auto exists = stage(dir, {{"b.txt", "b"}});
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().text().rfind("mkdir " + dir + ": ", 0), 0u);
  EXPECT_TRUE(fs::exists(dir + "/a.txt"));
  EXPECT_FALSE(fs::exists(dir + "/b.txt"));

  profile::Server big;
  big.device = {"mar0", 1280};
  profile::Peer p;
  p.id = std::string(1 << 20, 'x');
  big.peers.push_back(p);
  auto tooBig = stageProfile(tmp.sub("big"), big, {});
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().text(), "staged config exceeds 1 MiB");
  EXPECT_FALSE(fs::exists(tmp.sub("big")));
}

TEST(Staging, PublishNeverReplaces) {
  TempDir tmp;
  ASSERT_TRUE(stage(tmp.sub("a"), {{"f", "1"}}));
  ASSERT_TRUE(stage(tmp.sub("b"), {{"f", "2"}}));
  auto s = publishExclusive(tmp.sub("a"), tmp.sub("b"));
  ASSERT_FALSE(s);
  EXPECT_EQ(systemCode(s.error()), std::errc::file_exists);
  EXPECT_EQ(*readFile(tmp.sub("b/f")), "2");
  ASSERT_TRUE(publishExclusive(tmp.sub("a"), tmp.sub("c")));
  EXPECT_EQ(*readFile(tmp.sub("c/f")), "1");
  EXPECT_TRUE(syncProfilePath(tmp.sub("c")));
  EXPECT_TRUE(syncProfilePath(tmp.sub("c/f")));
}

TEST(ManagedSubnet, Rule) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"10.77.0.0/24", true},   {"10.77.0.0/23", true},  {"10.77.1.0/23", false}, {"10.77.0.0/22", false},
      {"10.77.0.0/25", false},  {"172.16.4.0/24", true}, {"192.168.9.0/24", true}, {"198.51.100.0/24", false},
      {"fd00::/120", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(managedIPv4Subnet(*Prefix::parse(text)), ok) << text;
}

}  // namespace
}  // namespace marlevo::config
