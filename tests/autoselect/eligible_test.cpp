// The static rules: which identifiers and names are eligible, and which
// routes are allowed.
#include "autoselect/eligible.hpp"

#include <gtest/gtest.h>

#include "config/managed.hpp"

namespace marlevo::autoselect {
namespace {

constexpr std::string_view kID = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

TEST(Eligible, IdentifiersAreUUIDsButNotTheExcludedOnes) {
  struct Case {
    std::string_view id;
    bool eligible;
  } cases[] = {
      {kID, true},
      {"6BA7B810-9DAD-11D1-80B4-00C04FD430C8", true},
      {"00000000-0000-0000-0000-000000000000", false},
      {"ffffffff-ffff-ffff-ffff-ffffffffffff", false},
      {"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", false},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c", false},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8a", false},
      {"6ba7b8109dad-11d1-80b4-00c04fd430c8-", false},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430cg", false},
      {"{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Eligible(c.id, "Amsterdam"), c.eligible) << c.id;
}

TEST(Eligible, NamesThatPointAtFranceAreNot) {
  struct Case {
    const char* name;
    bool france;
  } cases[] = {
      {"", false},
      {"Frankfurt", false},
      {"Africa", false},
      {"French Guiana", false},
      {"Francesco", false},
      {"Paris FR", true},
      {"fr", true},
      {"FR-1", true},
      {"Paris (FR)", true},
      {"fr1", true},
      {"Nice, France", true},
      {"FRANCE", true},
      {"Lyon \xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", true},  // the flag
      {"Lyon\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", true},
      {"\xF0\x9F\x87\xAB\xF0\x9F\x87\xAA", false},       // F and E: no flag of France
      {"Франция", true},
      {"ФРАНЦИЯ 2", true},
      {"во Франции", true},
      {"через францию", true},
      {"французский сервер", true},
      {"ФРАНЦУЗ\xE1\xB2\x83КИЙ", true},  // a wide es, one case class with с
      {"Французская", false},
      {"Франкфурт", false},
      {"éfr", false},
      {"frй", false},
      {"Kfr", false},
      {"\xC3\xA9" "fr", false},
      {"1fr2", true},
      {"fr\xCC\x81", true},  // a combining accent is not a letter
      {"bad \xFF fr", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(namesFrance(c.name), c.france) << c.name;
    EXPECT_EQ(Eligible(kID, c.name), !c.france) << c.name;
  }
}

TEST(Allowed, TheRouteMustLeadToAPublicExit) {
  auto options = [](std::string dial, std::string origin) {
    client::Options o;
    o.dialAddress = std::move(dial);
    o.origin = std::move(origin);
    return o;
  };
  struct Case {
    const char* name;
    client::Options options;
    bool allowed;
  } cases[] = {
      {"public IPv4", options("198.51.100.7:8443", "https://198.51.100.7:8443"), true},
      {"named origin", options("198.51.100.7:443", "https://vpn.example.com"), true},
      {"named origin with a trailing dot", options("198.51.100.7:443", "https://vpn.example.com./"), true},
      {"public IPv6", options("[2001:db8::7]:443", "https://[2001:db8::7]"), true},
      {"benchmarking range", options("198.18.1.1:8443", "https://198.18.1.1:8443"), true},
      {"private dial", options("10.0.0.7:8443", "https://vpn.example.com"), false},
      {"private IPv6 dial", options("[fd00::7]:8443", "https://vpn.example.com"), false},
      {"shared address space", options("100.64.0.1:8443", "https://vpn.example.com"), false},
      {"top of shared address space", options("100.127.255.254:8443", "https://vpn.example.com"), false},
      {"just above shared address space", options("100.128.0.1:8443", "https://vpn.example.com"), true},
      {"the excluded exit", options("192.0.2.11:8443", "https://vpn.example.com"), false},
      {"the legacy managed endpoint", options(std::string(config::legacyManagedEndpoint().endpoint),
                                              "https://vpn.example.com"), false},
      {"loopback", options("127.0.0.1:8443", "https://vpn.example.com"), false},
      {"link-local", options("[fe80::1]:8443", "https://vpn.example.com"), false},
      {"port 0", options("198.51.100.7:0", "https://vpn.example.com"), false},
      {"a name as dial address", options("vpn.example.com:443", "https://vpn.example.com"), false},
      {"IPv4-mapped private", options("[::ffff:10.0.0.7]:443", "https://vpn.example.com"), false},
      {"localhost origin", options("198.51.100.7:443", "https://localhost:8443"), false},
      {"LOCALHOST. origin", options("198.51.100.7:443", "https://LOCALHOST./"), false},
      {"private origin address", options("198.51.100.7:443", "https://192.168.1.1"), false},
      {"origin with a query", options("198.51.100.7:443", "https://vpn.example.com/?x=1"), false},
      {"origin with a fragment", options("198.51.100.7:443", "https://vpn.example.com#x"), false},
      {"origin with a path", options("198.51.100.7:443", "https://vpn.example.com/v1"), false},
      {"origin with user information", options("198.51.100.7:443", "https://u@vpn.example.com"), false},
      {"plain http origin", options("198.51.100.7:443", "http://vpn.example.com"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(Allowed(kID, "Amsterdam", c.options), c.allowed) << c.name;
  // The identifier and name come first.
  EXPECT_FALSE(Allowed("not-a-uuid", "Amsterdam", cases[0].options));
  EXPECT_FALSE(Allowed(kID, "Paris FR", cases[0].options));
}

}  // namespace
}  // namespace marlevo::autoselect
