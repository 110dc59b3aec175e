// The split router's own addresses: which tunnel addresses and resolvers
// a profile may not use.
#include "split/addresses.hpp"

#include <gtest/gtest.h>

namespace marlevo::split {
namespace {

IPAddr ip(std::string_view s) { return *IPAddr::parse(s); }

TEST(SplitAddresses, ConstantsHaveTheirTextForms) {
  EXPECT_EQ(kAliasRange4.toString(), "198.18.0.0/15");
  EXPECT_EQ(kAliasRange6.toString(), "fd4d:6172:6c65:1::/96");
  EXPECT_EQ(kLocalDNS4.toString(), "192.0.2.53");
  EXPECT_EQ(kLocalDNS6.toString(), "fd4d:6172:6c65::53");
  EXPECT_EQ(kDirectOnly4.toString(), "192.0.2.54");
  EXPECT_EQ(kDirectOnly6.toString(), "fd4d:6172:6c65::54");
}

TEST(SplitAddresses, AliasRangesHaveExactBounds) {
  struct Case {
    const char* address;
    bool alias;
  } cases[] = {
      {"198.17.255.255", false}, {"198.18.0.0", true},          {"198.19.255.255", true},
      {"198.20.0.0", false},     {"fd4d:6172:6c65:1::", true},  {"fd4d:6172:6c65:1::ffff:ffff", true},
      {"fd4d:6172:6c65:1:0:1::", false}, {"fd4d:6172:6c65::53", false}, {"::ffff:198.18.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isAlias(ip(c.address)), c.alias) << c.address;
}

TEST(SplitAddresses, ValidateRefusesReservedAddressesInEitherList) {
  const std::vector<IPAddr> tunnel{ip("10.77.0.2"), ip("fd77:77::2")};
  const std::vector<IPAddr> dns{ip("1.1.1.1"), ip("2606:4700:4700::1111")};
  EXPECT_TRUE(ValidateAddresses(tunnel, dns));
  // The zero address in a list is skipped, not judged.
  EXPECT_TRUE(ValidateAddresses(std::vector<IPAddr>{IPAddr(), ip("10.77.0.2")}, dns));

  struct Case {
    const char* name;
    std::vector<IPAddr> tunnel, dns;
    const Error* want;
  } cases[] = {
      {"no tunnel address", {}, dns, &errs::missingAddresses()},
      {"no resolver", tunnel, {}, &errs::missingAddresses()},
      {"local DNS as resolver", tunnel, {ip("192.0.2.53")}, &errs::reservedAddress()},
      {"local IPv6 DNS as resolver", tunnel, {ip("fd4d:6172:6c65::53")}, &errs::reservedAddress()},
      {"direct-only source as tunnel address", {ip("192.0.2.54")}, dns, &errs::reservedAddress()},
      {"IPv6 direct-only source", {ip("fd4d:6172:6c65::54")}, dns, &errs::reservedAddress()},
      {"IPv4 alias as tunnel address", {ip("10.77.0.2"), ip("198.19.4.4")}, dns, &errs::reservedAddress()},
      {"IPv6 alias as resolver", tunnel, {ip("fd4d:6172:6c65:1::35")}, &errs::reservedAddress()},
      {"mapped alias", {ip("::ffff:198.18.0.9")}, dns, &errs::reservedAddress()},
      {"zoned local DNS", tunnel, {ip("fd4d:6172:6c65::53%eth0")}, &errs::reservedAddress()},
  };
  for (const auto& c : cases) {
    Status s = ValidateAddresses(c.tunnel, c.dns);
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(is(s.error(), *c.want)) << c.name << ": " << s.error().text();
  }
  EXPECT_EQ(errs::missingAddresses().text(), "missing tunnel addresses or resolvers");
  EXPECT_EQ(errs::reservedAddress().text(), "reserved split routing address");
}

}  // namespace
}  // namespace marlevo::split
