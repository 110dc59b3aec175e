#include "profile/profile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

namespace marlevo::profile {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/marlevo-profile-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string write(const std::string& name, const std::string& data, mode_t mode = 0600) {
    std::string p = path_ + "/" + name;
    {
      std::ofstream f(p, std::ios::binary | std::ios::trunc);
      f << data;
    }
    ::chmod(p.c_str(), mode);
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

const std::string kClient =
    R"({"interface":"tun0","mtu":1400,"origin":"https://vpn.example.com","token":"t","addresses":["10.77.0.2"]})";
const std::string kServer =
    R"({"interface":"tun0","mtu":1400,"listen":"0.0.0.0:8443","cert_file":"c.pem","key_file":"k.pem","peers":[]})";

std::string padTo(std::string json, std::size_t size) {
  json.append(size - json.size(), ' ');
  return json;
}

std::string withKey(const std::string& json, const std::string& kv) {
  return json.substr(0, json.size() - 1) + "," + kv + "}";
}

// Every rule of reading a file, as the operator meets it.
TEST(ProfileRead, Cases) {
  struct Case {
    std::string name;
    std::string data;
    mode_t mode;
    std::string error;  // empty: success; "prefix*" matches a prefix
  };
  const std::vector<Case> cases = {
      {"mode 0600", kServer, 0600, ""},
      {"mode 0400", kServer, 0400, ""},
      {"mode 0640", kServer, 0640, "config must be a regular private file (chmod 600)"},
      {"mode 0604", kServer, 0604, "config must be a regular private file (chmod 600)"},
      {"exactly 1 MiB", padTo(kServer, 1 << 20), 0600, ""},
      {"1 MiB plus one byte", padTo(kServer, (1 << 20) + 1), 0600, "config exceeds 1 MiB"},
      {"unknown key", withKey(kServer, R"("comment":"x")"), 0600, "invalid config: *"},
      {"wrong type", withKey(kServer, R"("enable_h3":"yes")"), 0600, "invalid config: *"},
      {"syntax error", "{\"interface\":", 0600, "invalid config: *"},
      {"two objects", kServer + "\n" + kServer, 0600, "unexpected trailing config data"},
      {"trailing garbage", kServer + " x", 0600, "unexpected trailing config data"},
      {"trailing blank lines", kServer + "\n\n\n", 0600, ""},
      {"max_sessions_per_key 0", withKey(kServer, R"("max_sessions_per_key":0)"), 0600,
       "invalid config: max_sessions_per_key must be an integer from 1 to 3"},
      {"max_sessions_per_key 4", withKey(kServer, R"("max_sessions_per_key":4)"), 0600,
       "invalid config: max_sessions_per_key must be an integer from 1 to 3"},
      {"max_sessions_per_key 2.5", withKey(kServer, R"("max_sessions_per_key":2.5)"), 0600,
       "invalid config: max_sessions_per_key must be an integer from 1 to 3"},
      {"max_sessions_per_key 3", withKey(kServer, R"("max_sessions_per_key":3)"), 0600, ""},
      {"bad lease_pool", withKey(kServer, R"("lease_pool":"10.0.0.0/33")"), 0600, "invalid config: *"},
      {"bad peer address", withKey(kServer.substr(0, kServer.size() - 9) + "}",
                                   R"("peers":[{"id":"a","addresses":["10.0.0.300"]}])"),
       0600, "invalid config: *"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.write("server.json", c.data, c.mode);
    Server s;
    Status st = Read(path, s);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else if (c.error.back() == '*') {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text().rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.error);
    }
    ::unlink(path.c_str());
  }
}

TEST(ProfileRead, DirectoryAndMissingFile) {
  TempDir dir;
  Server s;
  auto st = Read(dir.path(), s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "config must be a regular private file (chmod 600)");
  st = Read(dir.path() + "/absent.json", s);
  ASSERT_FALSE(st);
  EXPECT_EQ(systemCode(st.error()), std::errc::no_such_file_or_directory);
}

// Opening a FIFO for reading waits for a writer; the check must not.
TEST(ProfileRead, FifoIsRefusedWithoutWaitingForAWriter) {
  TempDir dir;
  std::string fifo = dir.path() + "/server.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto reading = std::async(std::launch::async, [&] {
    Server s;
    Status st = Read(fifo, s);
    return st ? std::string("read") : st.error().text();
  });
  if (reading.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "Read waited on the FIFO";
    int writer = ::open(fifo.c_str(), O_WRONLY);  // lets the stuck read go
    ::close(writer);
  }
  EXPECT_EQ(reading.get(), "config must be a regular private file (chmod 600)");
}

TEST(ProfileRead, FailureLeavesDestinationUntouched) {
  TempDir dir;
  Server s;
  s.listen = "keep";
  ASSERT_FALSE(Read(dir.write("s.json", withKey(kServer, R"("comment":1)")), s));
  EXPECT_EQ(s.listen, "keep");
}

TEST(ServerProfile, Limits) {
  struct Case {
    std::string extra;
    std::string connError;
    int connections;
    std::optional<int> keyLimit;
  };
  const std::vector<Case> cases = {
      {"", "", 128, std::nullopt},
      {R"("max_connections":0)", "", 128, std::nullopt},
      {R"("max_connections":7)", "", 7, std::nullopt},
      {R"("max_connections":-1)", "max_connections must be nonnegative", 0, std::nullopt},
      {R"("lease_pool":"10.77.0.0/24")", "", 128, 3},
      {R"("lease_pool":"10.77.0.0/24","max_sessions_per_key":1)", "", 128, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    Server s;
    ASSERT_TRUE(decodeProfile(c.extra.empty() ? kServer : withKey(kServer, c.extra), s));
    auto limit = s.ConnectionLimit();
    if (c.connError.empty()) {
      ASSERT_TRUE(limit);
      EXPECT_EQ(*limit, c.connections);
    } else {
      ASSERT_FALSE(limit);
      EXPECT_EQ(limit.error().text(), c.connError);
    }
    EXPECT_EQ(s.keySessionLimitOrDefault(), c.keyLimit);
  }
}

TEST(ServerProfile, PeerMaps) {
  auto maps = [](const std::string& peers, const std::string& base = kServer) {
    Server s;
    std::string json = base.substr(0, base.find("\"peers\"")) + "\"peers\":" + peers + "}";
    EXPECT_TRUE(decodeProfile(json, s)) << json;
    return s.PeerMaps();
  };
  auto ok = maps(R"([{"id":"a","token":"ta","addresses":["10.0.0.2"]},{"id":"b","token":"tb","addresses":[]}])");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->tokens.at("b"), "tb");
  EXPECT_EQ(ok->addresses.at("a").at(0).toString(), "10.0.0.2");

  const std::vector<std::pair<std::string, std::string>> bad = {
      {"[]", "listen, cert_file, key_file and at least one peer are required"},
      {R"([{"id":"a","disabled":true}])", "rotating or disabled credentials require the live registry"},
      {R"([{"id":"a","expires_at":"2030-01-01T00:00:00Z"}])", "rotating or disabled credentials require the live registry"},
      {R"([{"id":"a","tokens":[{"token":"x"}]}])", "rotating or disabled credentials require the live registry"},
      {R"([{"id":"a"},{"id":"a"}])", "duplicate peer ID"},
  };
  for (const auto& [peers, msg] : bad) {
    auto r = maps(peers);
    ASSERT_FALSE(r) << peers;
    EXPECT_EQ(r.error().text(), msg);
  }
}

TEST(ClientProfile, LoadChecks) {
  struct Case {
    std::string name;
    std::string json;
    std::string error;
  };
  const std::string base = R"({"interface":"tun0","mtu":MTU,"transport":"TR","origin":"https://x","token":"t","addresses":ADDRS})";
  auto make = [&](std::string mtu, std::string tr, std::string addrs) {
    std::string s = base;
    s.replace(s.find("MTU"), 3, mtu);
    s.replace(s.find("TR"), 2, tr);
    s.replace(s.find("ADDRS"), 5, addrs);
    return s;
  };
  const std::vector<Case> cases = {
      {"h2 at 1400", make("1400", "h2", R"(["10.0.0.2"])"), ""},
      {"empty transport", make("1400", "", R"(["10.0.0.2"])"), ""},
      {"h3 at 1400", make("1400", "h3", R"(["10.0.0.2"])"), "CONNECT-IP requires a 1280-byte tunnel MTU"},
      {"h3-h2 at 1400", make("1400", "h3-h2", R"(["10.0.0.2"])"), "CONNECT-IP requires a 1280-byte tunnel MTU"},
      {"h3 at 1280", make("1280", "h3", R"(["10.0.0.2"])"), ""},
      {"quic", make("1280", "quic", R"(["10.0.0.2"])"), "transport must be h2, h3 or h3-h2"},
      {"no addresses", make("1400", "h2", "[]"), "client needs assigned addresses"},
      {"small mtu", make("1279", "h2", R"(["10.0.0.2"])"), "interface must be 1..15 bytes and mtu must be 1280..65535"},
      {"long name", R"({"interface":"0123456789abcdef","mtu":1400,"addresses":["10.0.0.2"]})",
       "interface must be 1..15 bytes and mtu must be 1280..65535"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = LoadClient(dir.write("client.json", c.json));
    if (c.error.empty()) {
      ASSERT_TRUE(loaded) << loaded.error().text();
      EXPECT_FALSE(loaded->profile.transport.empty());
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().text(), c.error);
    }
  }
}

TEST(ClientProfile, TrustFileRelativeToProfile) {
  TempDir dir;
  dir.write("ca.pem", "PEM DATA");
  std::string path = dir.write("client.json", withKey(kClient, R"("trust_file":"ca.pem")"));
  auto loaded = LoadClient(path);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->trustPEM, "PEM DATA");

  auto missing = LoadClient(dir.write("client2.json", withKey(kClient, R"("trust_file":"nope.pem")")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(systemCode(missing.error()), std::errc::no_such_file_or_directory);
}

TEST(Relative, Paths) {
  EXPECT_EQ(Relative("/etc/x/client.json", "ca.pem"), "/etc/x/ca.pem");
  EXPECT_EQ(Relative("/etc/x/client.json", "/ca.pem"), "/ca.pem");
  EXPECT_EQ(Relative("/etc/x/client.json", ""), "");
  EXPECT_EQ(Relative("client.json", "ca.pem"), "ca.pem");
  EXPECT_EQ(Relative("/etc/x/client.json", "../y/k.pem"), "/etc/y/k.pem");
}

// Written profiles keep the key order and leave out empty optional keys.
TEST(ProfileWrite, KeyOrderAndOmitRules) {
  Server s;
  s.device = {"mv0", 1400};
  s.leasePool = *Prefix::parse("10.77.0.0/24");
  s.listen = "0.0.0.0:8443";
  s.certFile = "cert.pem";
  s.keyFile = "key.pem";
  Peer p;
  p.id = "p1";
  p.token = "tok";
  s.peers.push_back(p);
  EXPECT_EQ(writeProfile(s),
            "{\n"
            "  \"interface\": \"mv0\",\n"
            "  \"mtu\": 1400,\n"
            "  \"lease_pool\": \"10.77.0.0/24\",\n"
            "  \"listen\": \"0.0.0.0:8443\",\n"
            "  \"cert_file\": \"cert.pem\",\n"
            "  \"key_file\": \"key.pem\",\n"
            "  \"peers\": [\n"
            "    {\n"
            "      \"id\": \"p1\",\n"
            "      \"token\": \"tok\",\n"
            "      \"addresses\": []\n"
            "    }\n"
            "  ]\n"
            "}\n");

  Client c;
  c.device = {"mv0", 1280};
  c.transport = "h3";
  c.echConfigList = {1, 2, 3};
  c.origin = "https://vpn.example.com:8443";
  c.token = "t";
  c.addresses = {*IPAddr::parse("10.77.0.2")};
  std::string text = writeProfile(c);
  EXPECT_EQ(text,
            "{\n"
            "  \"interface\": \"mv0\",\n"
            "  \"mtu\": 1280,\n"
            "  \"transport\": \"h3\",\n"
            "  \"ech_config_list\": \"AQID\",\n"
            "  \"origin\": \"https://vpn.example.com:8443\",\n"
            "  \"token\": \"t\",\n"
            "  \"addresses\": [\n"
            "    \"10.77.0.2\"\n"
            "  ]\n"
            "}\n");
  Client back;
  ASSERT_TRUE(decodeProfile(text, back));
  EXPECT_EQ(back.echConfigList, c.echConfigList);
  EXPECT_EQ(back.addresses, c.addresses);
}

TEST(ProfileWrite, ServerRoundTripKeepsEveryField) {
  const std::string full = R"({
  "credential_source": "/etc/marlevo/issuer.json",
  "interface": "mv0",
  "mtu": 1280,
  "lease_pool": "10.77.0.0/24",
  "issuance": {
    "subnet": "10.78.0.0/24",
    "origin": "https://vpn.example.com",
    "dial_address": "192.0.2.1:8443",
    "socket": "/run/marlevo/issue.sock",
    "socket_group": "marlevo",
    "public_limit": 5,
    "subscription_v2_port": 9443
  },
  "enable_h3": true,
  "max_connections": 64,
  "max_sessions_per_key": 2,
  "ech": {
    "previous_keys": [
      {
        "config": "AAE=",
        "private_key": "AgM=",
        "retire_at": "2027-01-01T00:00:00.5Z"
      }
    ],
    "config": "BAU=",
    "private_key": "Bgc=",
    "outer_cert_file": "outer.pem",
    "outer_key_file": "outer.key"
  },
  "listen": "[2001:db8::1]:8443",
  "cert_file": "cert.pem",
  "key_file": "key.pem",
  "home_file": "home.html",
  "peers": [
    {
      "tokens": [
        {
          "token": "old",
          "expires_at": "2027-01-01T00:00:00Z"
        }
      ],
      "expires_at": "2028-01-01T00:00:00Z",
      "disabled": true,
      "id": "p1",
      "token": "new",
      "addresses": [
        "10.77.0.9",
        "2001:db8::9"
      ]
    }
  ]
}
)";
  Server s;
  ASSERT_TRUE(decodeProfile(full, s));
  EXPECT_EQ(writeProfile(s), full);
}

TEST(ProfileError, MatchesDetailAndCategory) {
  Error detail = Error::make("certificate expired");
  Error e = profileError(detail, errs::invalidTLSMaterial());
  EXPECT_EQ(e.text(), "certificate expired");
  EXPECT_TRUE(is(e, detail));
  EXPECT_TRUE(is(e, errs::invalidTLSMaterial()));
  EXPECT_FALSE(is(e, errs::requiresRestart()));
}

}  // namespace
}  // namespace marlevo::profile
