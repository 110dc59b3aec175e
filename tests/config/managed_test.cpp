#include "config/managed.hpp"

#include <gtest/gtest.h>

#include "config/material.hpp"
#include "core/encoding.hpp"
#include "tls/cert.hpp"

namespace marlevo::config {
namespace {

TEST(ManagedEndpoint, UpgradesOnlyTheExactLegacyProfile) {
  auto cert = certificate("192.0.2.10");
  ASSERT_TRUE(cert);
  auto parsed = tls::parseCertificates(cert->certificate);
  ASSERT_TRUE(parsed);
  const std::string fp = hexEncode(parsed->front().fingerprint());
  const ManagedEndpoint legacy{"192.0.2.10:8443", fp};

  auto base = [] {
    profile::Client c;
    c.origin = "https://192.0.2.10:8443/";
    c.addresses = {IPAddr::v4(10, 77, 1, 20)};
    return c;
  };
  struct Case {
    std::string name;
    std::function<void(profile::Client&, std::string&, std::string&)> change;
    bool upgraded;
  };
  const std::vector<Case> cases = {
      {"legacy profile", [](auto&, auto&, auto&) {}, true},
      {"stored dial address equal", [](profile::Client& c, auto&, auto&) { c.dialAddress = "192.0.2.10:8443"; }, true},
      {"trust with blank lines", [](auto&, auto&, std::string& t) { t = "\n\n" + t + "\n\n"; }, true},
      {"already dynamic", [](profile::Client& c, auto&, auto&) { c.dynamicAddress = true; }, false},
      {"other dial", [](auto&, std::string& d, auto&) { d = "192.0.2.11:8443"; }, false},
      {"other origin", [](profile::Client& c, auto&, auto&) { c.origin = "https://vpn.example.com"; }, false},
      {"other stored dial", [](profile::Client& c, auto&, auto&) { c.dialAddress = "192.0.2.10:9000"; }, false},
      {"two addresses", [](profile::Client& c, auto&, auto&) { c.addresses.push_back(IPAddr::v4(10, 77, 0, 3)); }, false},
      {"address outside", [](profile::Client& c, auto&, auto&) { c.addresses = {IPAddr::v4(10, 77, 2, 1)}; }, false},
      {"second block", [](auto&, auto&, std::string& t) { t += t; }, false},
      {"other certificate", [](auto&, auto&, std::string& t) { t = certificate("192.0.2.10")->certificate; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    profile::Client client = base();
    std::string dial = "192.0.2.10:8443", trust = cert->certificate;
    c.change(client, dial, trust);
    profile::Client before = client;
    bool changed = UpgradeManagedEndpoint(client, dial, trust, legacy);
    EXPECT_EQ(changed, c.upgraded);
    if (changed) {
      EXPECT_TRUE(client.dynamicAddress);
      EXPECT_EQ(client.dialAddress, "192.0.2.10:9443");
      EXPECT_EQ(client.origin, "https://192.0.2.10:9443");
    } else {
      EXPECT_EQ(profile::writeProfile(client), profile::writeProfile(before));
    }
  }
  // The shipped constants match no real deployment.
  profile::Client c = base();
  EXPECT_FALSE(UpgradeManagedEndpoint(c, "192.0.2.10:8443", cert->certificate));
}

}  // namespace
}  // namespace marlevo::config
