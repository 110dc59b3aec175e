#include "netdev/gateway.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

namespace marlevo::netdev {
namespace {

using namespace testing;

TEST(ValidPeerAddress, GlobalUnicastInTheBroadSenseOnly) {
  struct Case {
    IPAddr addr;
    bool ok;
  } cases[] = {
      {ip("10.77.0.9"), true},       {ip("172.16.0.1"), true},        {ip("192.168.1.2"), true},
      {ip("8.8.8.8"), true},         {ip("fd00::5"), true},           {ip("2001:db8::1"), true},
      {ip("0.0.0.0"), false},        {ip("255.255.255.255"), false},  {ip("127.0.0.1"), false},
      {ip("224.0.0.1"), false},      {ip("169.254.1.1"), false},      {ip("::"), false},
      {ip("::1"), false},            {ip("ff02::1"), false},          {ip("fe80::1"), false},
      {ip("::ffff:10.0.0.1"), false}, {ip("fd00::5%eth0"), false},    {IPAddr(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(validPeerAddress(c.addr), c.ok) << c.addr.toString();
}

TEST(LocalGateway, NetworkPlusOneOfPrivateSubnets) {
  struct Case {
    const char* addr;
    const char* gateway;  // empty: none
  } cases[] = {
      {"10.77.0.9", "10.77.0.1"}, {"10.77.0.1", ""},        {"10.77.0.0", ""},
      {"192.168.5.255", ""},      {"172.20.3.7", "172.20.3.1"}, {"8.8.8.8", ""},
      {"fd00:1::5", "fd00:1::1"}, {"fd00:1::5%tun0", "fd00:1::1"}, {"fd00:1::1", ""},
      {"fd00:1::", ""},           {"2001:db8::5", ""},       {"::ffff:10.0.0.9", ""},
  };
  for (const auto& c : cases) {
    IPAddr gw = LocalGateway(ip(c.addr));
    if (*c.gateway == 0) {
      EXPECT_FALSE(gw.valid()) << c.addr << " -> " << gw.toString();
    } else {
      EXPECT_EQ(gw, ip(c.gateway)) << c.addr;
    }
  }
}

TEST(ManagedGateway, PrefersIPv4AndSkipsAssignedGateways) {
  auto pick = [](std::vector<IPAddr> assigned) {
    std::unordered_set<IPAddr> set(assigned.begin(), assigned.end());
    return managedGateway(assigned, set);
  };
  auto p = pick({ip("fd00::5"), ip("10.0.0.7")});
  EXPECT_EQ(p.source, ip("10.0.0.7"));
  EXPECT_EQ(p.gateway, ip("10.0.0.1"));

  // 10.0.0.1 is its own gateway; 10.0.0.7's gateway is assigned.
  EXPECT_FALSE(pick({ip("10.0.0.1"), ip("10.0.0.7")}).valid());

  p = pick({ip("8.8.8.8"), ip("fd00:1::5"), ip("fd00:2::5")});
  EXPECT_EQ(p.source, ip("fd00:1::5"));
  EXPECT_EQ(p.gateway, ip("fd00:1::1"));

  EXPECT_FALSE(pick({}).valid());
}

}  // namespace
}  // namespace marlevo::netdev
