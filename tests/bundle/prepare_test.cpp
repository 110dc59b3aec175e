// Reading bundles and bare profiles: every bundle provision writes passes,
// and each refusal gives exactly one of the four answers.
#include "bundle/prepare.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "bundle/errors.hpp"
#include "config/provision.hpp"
#include "core/files.hpp"
#include "support.hpp"

namespace marlevo::bundle {
namespace {

using namespace testing;
namespace fs = std::filesystem;

std::string withProfile(const std::function<void(bj::object&)>& change) {
  bj::object p = profileObject();
  change(p);
  return text(bundleObject(p));
}

std::string withBundle(const std::function<void(bj::object&)>& change) {
  bj::object b = bundleObject();
  change(b);
  return text(b);
}

// A bare profile: HTTP/2, no trust file, an IP-literal origin.
std::string bare(const std::function<void(bj::object&)>& change = {}) {
  bj::object p{{"interface", "mar0"},
               {"mtu", 1400},
               {"origin", "https://198.51.100.7"},
               {"token", Material::get().token},
               {"addresses", bj::array{"10.77.0.2", "fd77:77::2"}}};
  if (change) change(p);
  return text(p);
}

TEST(Prepare, EveryBundleProvisionWritesPasses) {
  std::string root = ::testing::TempDir() + "marlevo-bundle-" + std::to_string(::getpid());
  fs::remove_all(root);
  ASSERT_TRUE(fs::create_directory(root));
  ASSERT_TRUE(config::Provision(root + "/dep", "198.51.100.7", "", 8443, "10.77.0.0/24"));
  ASSERT_TRUE(config::Provision(root + "/named", "203.0.113.9", "vpn.example.com", 443, "10.77.1.0/24"));
  int read = 0;
  for (const auto& dep : {"dep", "named"}) {
    for (const auto& client : {"android", "linux"}) {
      std::string path = root + "/" + dep + "/clients/" + client + "/client.marlevo.json";
      auto data = readFile(path);
      ASSERT_TRUE(data) << path;
      auto rq = Prepare(*data);
      ASSERT_TRUE(rq) << path << ": " << rq.error().text();
      EXPECT_EQ(rq->dns, std::vector<IPAddr>{kDefaultDNS4}) << path;
      EXPECT_EQ(rq->trustPEM, *readFile(root + "/" + dep + "/clients/" + client + "/exit.pem"));
      ++read;
    }
  }
  EXPECT_EQ(read, 4);
  fs::remove_all(root);
}

TEST(Prepare, BuildsTheLaunchRequest) {
  struct Case {
    const char* name;
    std::string input;
    std::string dial;
    std::vector<std::string> dns;
    bool trust;
    std::string dnsOverride = "";
    std::string dialOverride = "";
  } cases[] = {
      {"bundle", text(bundleObject()), "198.51.100.7:8443", {"1.1.1.1"}, true},
      {"bundle with a null member", withBundle([](auto& b) { b["token"] = nullptr; }), "198.51.100.7:8443",
       {"1.1.1.1"}, true},
      {"null profile member", withProfile([](auto& p) { p["require_ech"] = nullptr; }), "198.51.100.7:8443",
       {"1.1.1.1"}, true},
      {"two certificates",
       withBundle([](auto& b) { b["trust_pem"] = Material::get().certPEM + Material::get().otherCertPEM; }),
       "198.51.100.7:8443", {"1.1.1.1"}, true},
      {"bare profile, system roots, both families", bare(), "198.51.100.7:443", {"1.1.1.1", "2606:4700:4700::1111"},
       false},
      {"origin port", bare([](auto& p) { p["origin"] = "https://198.51.100.7:9443/"; }), "198.51.100.7:9443",
       {"1.1.1.1", "2606:4700:4700::1111"}, false},
      {"IPv6 origin, IPv6 only", bare([](auto& p) {
         p["origin"] = "https://[2001:db8::7]";
         p["addresses"] = bj::array{"fd77:77::2"};
       }),
       "[2001:db8::7]:443", {"2606:4700:4700::1111"}, false},
      {"DNS override, repeats dropped", bare(), "198.51.100.7:443", {"9.9.9.9", "2620:fe::fe"}, false,
       " 9.9.9.9, 2620:fe::fe,9.9.9.9\n"},
      {"white space only is no override", bare(), "198.51.100.7:443", {"1.1.1.1", "2606:4700:4700::1111"}, false,
       " \t "},
      {"dial override equal to the profile's", text(bundleObject()), "198.51.100.7:8443", {"1.1.1.1"}, true, "",
       "198.51.100.7:8443"},
      {"dial override for a named origin", bare([](auto& p) { p["origin"] = "https://vpn.example.com"; }),
       "192.0.2.1:443", {"1.1.1.1", "2606:4700:4700::1111"}, false, "", "192.0.2.1:443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rq = Prepare(c.input, "", c.dialOverride, c.dnsOverride);
    ASSERT_TRUE(rq) << rq.error().text();
    EXPECT_EQ(rq->dialAddress, c.dial);
    std::vector<std::string> dns;
    for (const auto& d : rq->dns) dns.push_back(d.toString());
    EXPECT_EQ(dns, c.dns);
    EXPECT_EQ(!rq->trustPEM.empty(), c.trust);
    EXPECT_TRUE(ParseLaunch(writeLaunch(*rq)));
  }
  // A bare profile with its trust beside it.
  auto withTrust = Prepare(bare([](auto& p) { p["trust_file"] = "exit.pem"; }), Material::get().certPEM);
  ASSERT_TRUE(withTrust);
  EXPECT_EQ(withTrust->trustPEM, Material::get().certPEM);
}

TEST(Prepare, RefusalsNameOnlyThePart) {
  const Error& profile = errs::profile();
  const Error& trust = errs::trust();
  const Error& dial = errs::dial();
  const Error& dns = errs::dns();
  const std::string big(kMaxInput + 1 - 2, ' ');
  struct Case {
    const char* name;
    std::string input;
    const Error& want;
    std::string trustOverride = "";
    std::string dialOverride = "";
    std::string dnsOverride = "";
  } cases[] = {
      // profile: the shape of the input
      {"empty input", "", profile},
      {"more than 1 MiB", "{" + big + "}", profile},
      {"not an object", "[]", profile},
      {"trailing text", text(bundleObject()) + "x", profile},
      {"a fourth key", withBundle([](auto& b) { b["token"] = "x"; }), profile},
      {"a repeated key", R"({"format":"marlevo-client-v1","format":"marlevo-client-v1","profile":{},"trust_pem":""})",
       profile},
      {"a repeated profile key", [] {
         std::string s = text(bundleObject());
         return s.replace(s.find("\"mtu\""), 5, "\"mtu\":1280,\"mtu\"");
       }(), profile},
      {"another format", withBundle([](auto& b) { b["format"] = "marlevo-client-v2"; }), profile},
      {"format not a string", withBundle([](auto& b) { b["format"] = 1; }), profile},
      {"no profile", withBundle([](auto& b) {
         b.erase("profile");
         b["origin"] = "https://198.51.100.7";
       }), profile},
      {"trust_pem not a string", withBundle([](auto& b) { b["trust_pem"] = bj::array{}; }), profile},
      {"profile not an object", withBundle([](auto& b) { b["profile"] = "x"; }), profile},
      {"a trust override beside a bundle", text(bundleObject()), profile, Material::get().certPEM},
      {"an unknown key at the top", bare([](auto& p) { p["peers"] = bj::array{}; }), profile},
      {"an unknown profile key", withProfile([](auto& p) { p["listen"] = ":8443"; }), profile},
      {"ech_config_list as an array", withProfile([](auto& p) { p["ech_config_list"] = bj::array{1, 2}; }), profile},
      {"mtu as text", withProfile([](auto& p) { p["mtu"] = "1280"; }), profile},
      {"plain http origin", withProfile([](auto& p) { p["origin"] = "http://198.51.100.7:8443"; }), profile},
      {"origin without a host", withProfile([](auto& p) { p["origin"] = "https:///x"; }), profile},
      {"implicit dial with ECH", bare([](auto& p) { p["require_ech"] = true; }), profile},
      {"implicit dial with CONNECT-IP", bare([](auto& p) { p["transport"] = "h3"; }), profile},
      {"origin port 0", bare([](auto& p) { p["origin"] = "https://198.51.100.7:0"; }), profile},
      {"origin port 70000", bare([](auto& p) { p["origin"] = "https://198.51.100.7:70000"; }), profile},
      {"a dial override over 256 bytes", bare(), profile, "", std::string(257, '1')},
      {"a DNS override over 1024 bytes", bare(), profile, "", "", std::string(1025, ' ')},
      {"an invalid token", withProfile([](auto& p) { p["token"] = "tok"; }), profile},
      {"no token", withProfile([](auto& p) { p.erase("token"); }), profile},
      {"mtu below 1280", bare([](auto& p) { p["mtu"] = 1279; }), profile},
      {"CONNECT-IP with mtu 1400", withProfile([](auto& p) { p["mtu"] = 1400; }), profile},
      {"an alias-range address", withProfile([](auto& p) { p["addresses"] = bj::array{"198.18.0.5"}; }), profile},
      {"origin with a query", withProfile([](auto& p) { p["origin"] = "https://198.51.100.7:8443/?x"; }), profile},
      // trust
      {"trust file without trust_pem", withBundle([](auto& b) { b["trust_pem"] = ""; }), trust},
      {"trust_pem without trust file", withProfile([](auto& p) { p.erase("trust_file"); }), trust},
      {"a bare profile with a trust file and no trust", bare([](auto& p) { p["trust_file"] = "exit.pem"; }), trust},
      {"a private key as trust", withBundle([](auto& b) { b["trust_pem"] = Material::get().keyPEM; }), trust},
      {"a certificate and junk", withBundle([](auto& b) { b["trust_pem"] = Material::get().certPEM + "junk"; }),
       trust},
      {"trust override without trust file", bare(), trust, Material::get().certPEM},
      // dial
      {"a named origin without dial address", bare([](auto& p) { p["origin"] = "https://vpn.example.com"; }), dial},
      {"a dial address with a name", withProfile([](auto& p) { p["dial_address"] = "vpn.example.com:8443"; }), dial},
      {"dial port 0", withProfile([](auto& p) { p["dial_address"] = "198.51.100.7:0"; }), dial},
      {"a zoned dial address", bare([](auto& p) { p["dial_address"] = "[fe80::1%eth0]:443"; }), dial},
      {"a dial override that differs", text(bundleObject()), dial, "", "198.51.100.7:9443"},
      // dns
      {"IPv4 DNS for an IPv6-only profile", bare([](auto& p) { p["addresses"] = bj::array{"fd77:77::2"}; }), dns, "",
       "", "1.1.1.1"},
      {"separators only", bare(), dns, "", "", " , ,"},
      {"five servers", bare(), dns, "", "", "1.1.1.1 1.0.0.1 8.8.8.8 8.8.4.4 9.9.9.9"},
      {"not an address", bare(), dns, "", "", "dns.example"},
      {"loopback", bare(), dns, "", "", "127.0.0.53"},
      {"IPv4-mapped", bare(), dns, "", "", "::ffff:1.1.1.1"},
      {"zoned", bare(), dns, "", "", "fe80::1%eth0"},
  };
  for (const auto& c : cases) {
    auto rq = Prepare(c.input, c.trustOverride, c.dialOverride, c.dnsOverride);
    ASSERT_FALSE(rq) << c.name;
    EXPECT_EQ(rq.error(), c.want) << c.name << ": " << rq.error().text();
    EXPECT_TRUE(rq.error().causes().empty()) << c.name;
  }
}

}  // namespace
}  // namespace marlevo::bundle
