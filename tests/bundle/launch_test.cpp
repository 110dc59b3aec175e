// Checking a launch request: what a launcher may hand the tunnel, and the
// options it gets back.
#include "bundle/launch.hpp"

#include <gtest/gtest.h>

#include "bundle/errors.hpp"
#include "core/encoding.hpp"
#include "support.hpp"
#include "tls/cert.hpp"

namespace marlevo::bundle {
namespace {

using namespace testing;

bj::object request(bj::object profile = profileObject()) {
  return bj::object{
      {"profile", profile}, {"trust_pem", Material::get().certPEM}, {"dial_address", "198.51.100.7:8443"}};
}

std::string with(const std::function<void(bj::object& request, bj::object& profile)>& change) {
  bj::object rq = request();
  change(rq, rq["profile"].as_object());
  return text(rq);
}

TEST(ParseLaunch, GivesTheConnectionOptions) {
  auto r = ParseLaunch(with([](auto& rq, auto& p) {
    p["transport"] = "";
    p["mtu"] = 1400;
    p.erase("dial_address");
    rq["dial_address"] = "[2001:0db8::7]:443";
    p["addresses"] = bj::array{"10.77.0.2", "fd77:77::2"};
  }));
  ASSERT_TRUE(r) << r.error().text();
  const client::Options& o = r->options;
  EXPECT_EQ(o.dialAddress, "[2001:db8::7]:443");  // canonical
  EXPECT_EQ(o.transport, "h2");
  EXPECT_EQ(o.origin, "https://198.51.100.7:8443");
  EXPECT_EQ(o.token, Material::get().token);
  EXPECT_EQ(o.trustPEM, Material::get().certPEM);
  EXPECT_FALSE(o.echConfigList);
  EXPECT_FALSE(o.requireECH);
  EXPECT_EQ(o.assigned.size(), 2u);
  EXPECT_EQ(r->mtu, 1400);
  EXPECT_EQ(r->dns, std::vector<IPAddr>{kDefaultDNS4});

  // Without IPv4 the default is the IPv6 resolver; given servers stay.
  auto v6 = ParseLaunch(with([](auto&, auto& p) { p["addresses"] = bj::array{"fd77:77::2"}; }));
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->dns, std::vector<IPAddr>{kDefaultDNS6});
  auto given = ParseLaunch(with([](auto& rq, auto&) { rq["dns"] = bj::array{"9.9.9.9", "127.0.0.53"}; }));
  ASSERT_TRUE(given);
  EXPECT_EQ(given->dns.size(), 2u);

  // No trust file and no PEM: the system's roots, unless the caller forbids it.
  auto roots = with([](auto& rq, auto& p) {
    rq["trust_pem"] = "";
    p.erase("trust_file");
  });
  auto system = ParseLaunch(roots);
  ASSERT_TRUE(system);
  EXPECT_FALSE(system->options.trustPEM);
  EXPECT_FALSE(parseLaunch(roots, false, false));

  // ECH with a framed list.
  auto ech = ParseLaunch(with([](auto&, auto& p) {
    p["require_ech"] = true;
    p["ech_config_list"] = base64Encode(Material::get().echList);
  }));
  ASSERT_TRUE(ech) << ech.error().text();
  EXPECT_EQ(ech->options.echConfigList, Material::get().echList);
}

TEST(ParseLaunch, TheTokenIsOptionalOnlyForProbes) {
  auto none = with([](auto&, auto& p) { p.erase("token"); });
  EXPECT_FALSE(ParseLaunch(none));
  auto probe = ParseProbe(none);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->options.token, "");
  EXPECT_FALSE(ParseProbe(with([](auto&, auto& p) { p["token"] = "not-a-token"; })));
  EXPECT_TRUE(ParseProbe(text(request())));
}

TEST(ParseLaunch, RefusesWhatTheTunnelCannotUse) {
  struct Case {
    const char* name;
    std::string input;
  } cases[] = {
      {"not JSON", "{"},
      {"trailing data", text(request()) + "{}"},
      {"an unknown key", with([](auto& rq, auto&) { rq["format"] = "marlevo-client-v1"; })},
      {"an unknown profile key", with([](auto&, auto& p) { p["peers"] = bj::array{}; })},
      {"no profile", with([](auto& rq, auto&) { rq.erase("profile"); })},
      {"unknown transport", with([](auto&, auto& p) { p["transport"] = "h4"; })},
      {"interface of 16 bytes", with([](auto&, auto& p) { p["interface"] = "sixteen-bytes-xx"; })},
      {"mtu 65536", with([](auto&, auto& p) {
         p["mtu"] = 65536;
         p["transport"] = "h2";
       })},
      {"trust file without PEM", with([](auto& rq, auto&) { rq["trust_pem"] = ""; })},
      {"trust PEM without a certificate", with([](auto& rq, auto&) { rq["trust_pem"] = Material::get().keyPEM; })},
      {"origin with a path", with([](auto&, auto& p) { p["origin"] = "https://198.51.100.7:8443/x"; })},
      {"origin with a query mark", with([](auto&, auto& p) { p["origin"] = "https://198.51.100.7:8443/?"; })},
      {"origin with a fragment", with([](auto&, auto& p) { p["origin"] = "https://198.51.100.7:8443#x"; })},
      {"origin with user information", with([](auto&, auto& p) { p["origin"] = "https://u@198.51.100.7:8443"; })},
      {"origin port 70000", with([](auto&, auto& p) { p["origin"] = "https://198.51.100.7:70000"; })},
      {"dial address unspecified", with([](auto& rq, auto& p) {
         rq["dial_address"] = "0.0.0.0:8443";
         p.erase("dial_address");
       })},
      {"dial address IPv4-mapped", with([](auto& rq, auto& p) {
         rq["dial_address"] = "[::ffff:198.51.100.7]:8443";
         p.erase("dial_address");
       })},
      {"dial address multicast", with([](auto& rq, auto& p) {
         rq["dial_address"] = "224.0.0.1:8443";
         p.erase("dial_address");
       })},
      {"dial port 0", with([](auto& rq, auto&) { rq["dial_address"] = "198.51.100.7:0"; })},
      {"profile dial address differs", with([](auto& rq, auto&) { rq["dial_address"] = "198.51.100.8:8443"; })},
      {"CONNECT-IP without a profile dial address", with([](auto&, auto& p) { p.erase("dial_address"); })},
      {"ECH without a profile dial address", with([](auto&, auto& p) {
         p["transport"] = "h2";
         p.erase("dial_address");
         p["ech_config_list"] = base64Encode(Material::get().echList);
       })},
      {"ECH required without a list", with([](auto&, auto& p) { p["require_ech"] = true; })},
      {"an unframed ECH list", with([](auto&, auto& p) { p["ech_config_list"] = "AAECAw=="; })},
      {"CONNECT-IP with mtu 1400", with([](auto&, auto& p) { p["mtu"] = 1400; })},
      {"CONNECT-IP with 65 addresses", with([](auto&, auto& p) {
         bj::array a;
         for (int i = 1; i <= 65; ++i) a.push_back(bj::value("10.77.0." + std::to_string(i)));
         p["addresses"] = a;
       })},
      {"no addresses", with([](auto&, auto& p) { p["addresses"] = bj::array{}; })},
      {"dynamic with two addresses", with([](auto&, auto& p) {
         p["dynamic_address"] = true;
         p["addresses"] = bj::array{"10.77.0.2", "10.77.0.3"};
       })},
      {"dynamic with an IPv6 address", with([](auto&, auto& p) {
         p["dynamic_address"] = true;
         p["addresses"] = bj::array{"fd77:77::2"};
       })},
      {"a repeated address", with([](auto&, auto& p) { p["addresses"] = bj::array{"10.77.0.2", "10.77.0.2"}; })},
      {"a loopback address", with([](auto&, auto& p) { p["addresses"] = bj::array{"127.0.0.2"}; })},
      {"an IPv4-mapped address", with([](auto&, auto& p) { p["addresses"] = bj::array{"::ffff:10.77.0.2"}; })},
      {"a zoned address", with([](auto&, auto& p) { p["addresses"] = bj::array{"fd77:77::2%eth0"}; })},
      {"an alias-range address", with([](auto&, auto& p) { p["addresses"] = bj::array{"198.19.0.2"}; })},
      {"five DNS servers", with([](auto& rq, auto&) {
         rq["dns"] = bj::array{"9.9.9.1", "9.9.9.2", "9.9.9.3", "9.9.9.4", "9.9.9.5"};
       })},
      {"an empty DNS entry", with([](auto& rq, auto&) { rq["dns"] = bj::array{""}; })},
      {"a multicast DNS server", with([](auto& rq, auto&) { rq["dns"] = bj::array{"224.0.0.251"}; })},
      {"an unspecified DNS server", with([](auto& rq, auto&) { rq["dns"] = bj::array{"::"}; })},
      {"the split router's DNS address", with([](auto& rq, auto&) { rq["dns"] = bj::array{"192.0.2.53"}; })},
  };
  for (const auto& c : cases) {
    auto r = ParseLaunch(c.input);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), errs::profile()) << c.name;
  }
}

TEST(LaunchRequest, TheManagedUpgradeMovesTheDialAddress) {
  auto cert = config::certificate("192.0.2.10");
  auto der = tls::parseCertificates(cert->certificate);
  const std::string fingerprint = hexEncode(der->front().fingerprint());
  const config::ManagedEndpoint legacy{"192.0.2.10:8443", fingerprint};
  LaunchRequest rq;
  rq.profile.origin = "https://192.0.2.10:8443";
  rq.profile.addresses = {IPAddr::v4(10, 77, 0, 9)};
  rq.trustPEM = cert->certificate;
  rq.dialAddress = "192.0.2.10:8443";
  LaunchRequest other = rq;
  other.dialAddress = "192.0.2.10:443";
  EXPECT_FALSE(other.UpgradeManaged(legacy));
  EXPECT_EQ(other.dialAddress, "192.0.2.10:443");
  ASSERT_TRUE(rq.UpgradeManaged(legacy));
  EXPECT_EQ(rq.dialAddress, "192.0.2.10:9443");
  EXPECT_EQ(rq.profile.dialAddress, "192.0.2.10:9443");
  EXPECT_TRUE(rq.profile.dynamicAddress);
  // The shipped endpoint matches no real certificate.
  EXPECT_FALSE(LaunchRequest(rq).UpgradeManaged());
}

TEST(LaunchRequest, WritesWhatParsesBack) {
  LaunchRequest rq;
  rq.profile.device = {"mar0", 1400};
  rq.profile.origin = "https://198.51.100.7";
  rq.profile.token = Material::get().token;
  rq.profile.addresses = {IPAddr::v4(10, 77, 0, 2)};
  rq.dialAddress = "198.51.100.7:443";
  rq.dns = {IPAddr::v4(9, 9, 9, 9)};
  std::string written = writeLaunch(rq);
  EXPECT_NE(written.find(R"("dns":["9.9.9.9"])"), std::string::npos) << written;
  auto back = ParseLaunch(written);
  ASSERT_TRUE(back) << written;
  EXPECT_EQ(back->dns, rq.dns);
  rq.dns.clear();
  EXPECT_EQ(writeLaunch(rq).find("\"dns\""), std::string::npos);
}

}  // namespace
}  // namespace marlevo::bundle
