// The bundles the issuer hands out for issued credentials pass the reader,
// for every kind of credential and the exit's settings they depend on.
#include <gtest/gtest.h>

#include "bundle/prepare.hpp"
#include "config/issuer.hpp"
#include "support.hpp"
#include "tls/tls.hpp"

namespace marlevo::bundle {
namespace {

using namespace testing;
using namespace std::chrono_literals;

TEST(Prepare, EveryIssuedBundlePasses) {
  auto now = std::chrono::system_clock::now();
  auto cert = tls::makeCertificate({"exit.example", now - 5min, now + 24h});
  ASSERT_TRUE(cert);
  auto ca = tls::makeCertificate({"Issuing CA", now - 5min, now + 24h, nullptr, true});
  auto leaf = tls::makeCertificate({"exit.example", now - 5min, now + 24h, &*ca, false});
  leaf->chain.push_back(ca->leaf());
  auto ech = tls::generateEchKey(7, "front.example");
  ASSERT_TRUE(ech);

  struct Exit {
    const char* name;
    std::string origin, dial;
    int mtu;
    bool h3, leasing, withECH, chain;
    std::uint16_t subscriptionPort;
  } exits[] = {
      {"plain HTTP/2", "https://exit.example:8443", "198.51.100.7:8443", 1400, false, false, false, false, 0},
      {"HTTP/3, leasing, ECH", "https://exit.example", "198.51.100.7:443", 1280, true, true, true, false, 0},
      {"a chain of two, IPv6", "https://exit.example:8443", "[2001:db8::7]:8443", 1280, true, false, false, true, 0},
      {"a subscription port", "https://exit.example:8443", "198.51.100.7:8443", 1400, false, false, false, false,
       9443},
  };
  issuance::Issued fixed, operation, subscription;
  fixed.record.address = IPAddr::v4(10, 99, 0, 7);
  fixed.record.token = *carrier::NewToken();
  operation.record.kind = issuance::Kind::v2Operation;
  operation.record.token = *carrier::NewToken();
  subscription.record.kind = issuance::Kind::v2UUID;
  subscription.record.token = "0f8fad5b-d9cb-469f-a165-70867728950e";
  subscription.tokenSupplied = true;

  for (const auto& e : exits) {
    SCOPED_TRACE(e.name);
    profile::Server server;
    server.device = {"mar0", e.mtu};
    server.enableH3 = e.h3;
    if (e.leasing) server.leasePool = *Prefix::parse("10.88.0.0/24");
    profile::IssuanceConfig settings;
    settings.subnet = *Prefix::parse("10.99.0.0/24");
    settings.origin = e.origin;
    settings.dialAddress = *AddrPort::parse(e.dial);
    settings.socket = "/run/marlevo/issuer.sock";
    settings.subscriptionV2Port = e.subscriptionPort;
    server.issuance = settings;
    auto tlsConfig = tls::ServerConfig::make({.certificates = {e.chain ? *leaf : *cert}});
    ASSERT_TRUE(tlsConfig);
    std::optional<Bytes> echConfig;
    if (e.withECH) echConfig = ech->config;
    for (const issuance::Issued* issued : {&fixed, &operation, &subscription}) {
      auto text = config::bundleForIssued(server, echConfig, **tlsConfig, *issued);
      ASSERT_TRUE(text) << text.error().text();
      auto rq = Prepare(*text);
      ASSERT_TRUE(rq) << rq.error().text() << ": " << *text;
      EXPECT_TRUE(ParseLaunch(writeLaunch(*rq)));
      EXPECT_EQ(rq->profile.token, issued->record.token);
    }
  }
}

}  // namespace
}  // namespace marlevo::bundle
