#include "core/netaddr.hpp"

#include <unordered_set>

#include <gtest/gtest.h>

namespace marlevo {
namespace {

IPAddr ip(std::string_view s) {
  auto a = IPAddr::parse(s);
  EXPECT_TRUE(a) << s << ": " << a.error().text();
  return a ? *a : IPAddr{};
}

TEST(IPAddr, ParsesAndPrintsCanonically) {
  const std::pair<std::string, std::string> cases[] = {
      {"0.0.0.0", "0.0.0.0"},
      {"192.0.2.1", "192.0.2.1"},
      {"255.255.255.255", "255.255.255.255"},
      {"2001:db8::1", "2001:db8::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:DB8::A", "2001:db8::a"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"0:1:0:0:0:0:0:0", "0:1::"},
      // Longest run wins; on a tie the first; a single zero group stays.
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"1:0:1:0:1:0:1:0", "1:0:1:0:1:0:1:0"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
      {"fe80::1:0:0:0", "fe80::1:0:0:0"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      // IPv4-mapped prints dotted; other embedded forms print as hex.
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::FFFF:0102:0304", "::ffff:1.2.3.4"},
      {"::1.2.3.4", "::102:304"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"fe80::1%1", "fe80::1%1"},
  };
  for (const auto& [in, want] : cases) {
    IPAddr a = ip(in);
    EXPECT_EQ(a.toString(), want) << in;
    // The printed form parses back to the same address.
    EXPECT_EQ(ip(a.toString()), a) << in;
  }
  EXPECT_EQ(IPAddr{}.toString(), "invalid IP");
}

TEST(IPAddr, RefusesMalformedText) {
  const std::string bad4[] = {
      "1.2.3", "1.2.3.4.5", "01.2.3.4", "1.2.3.04", "1.02.3.4", "00.0.0.0", "1.2.3.256", "1.2.3.-1",
      "1..3.4", "1.2.3.4 ", " 1.2.3.4", "0x1.2.3.4", "1.2.3.4%eth0", "1.2.3.", ".1.2.3", "1.2.3.1000",
  };
  for (const auto& s : bad4) {
    auto a = IPAddr::parse(s);
    ASSERT_FALSE(a) << s;
    EXPECT_EQ(a.error().text(), "ParseAddr(\"" + s + "\"): invalid IPv4 address");
  }
  const std::string bad6[] = {
      ":", ":::", "1:::2", "1::2::3", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7", "12345::", "::g", "1:", ":1",
      "1:2:3:4:5:6:7:8::", "::1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7::8", "::ffff:1.2.3", "::ffff:01.2.3.4",
      "::ffff:1.2.3.4.5", "1.2.3.4::", "::1.2.3.4:5", "[::1]", "1:2:3:4:5:6:7:1.2.3.4", "1:2:3:4:5:1.2.3.4",
      "::ffff:1.2.3.4%", "fe80::%",
  };
  for (const auto& s : bad6) EXPECT_FALSE(IPAddr::parse(s)) << s;
  EXPECT_EQ(IPAddr::parse("").error().text(), "ParseAddr(\"\"): empty address");
  EXPECT_EQ(IPAddr::parse("fe80::1%").error().text(), "ParseAddr(\"fe80::1%\"): zone must be a non-empty string");
  EXPECT_EQ(IPAddr::parse("1::2::3").error().text(), "ParseAddr(\"1::2::3\"): invalid IPv6 address");
}

TEST(IPAddr, FamiliesMappingAndZones) {
  IPAddr m = ip("::ffff:10.0.0.1");
  EXPECT_TRUE(m.is6());
  EXPECT_TRUE(m.is4In6());
  EXPECT_EQ(m.unmap(), IPAddr::v4(10, 0, 0, 1));
  EXPECT_NE(m, IPAddr::v4(10, 0, 0, 1));  // a mapped address is still IPv6
  IPAddr v4 = ip("10.0.0.1");
  EXPECT_TRUE(v4.is4());
  EXPECT_FALSE(v4.is4In6());
  EXPECT_EQ(v4.size(), 4u);
  EXPECT_EQ(v4.v4HostOrder(), 0x0a000001u);
  EXPECT_EQ(IPAddr::v4(0x0a000001u), v4);
  EXPECT_EQ(v4.data()[0], 10);
  EXPECT_EQ(ip("2001:db8::1").size(), 16u);

  IPAddr z = ip("fe80::1%eth0");
  EXPECT_EQ(z.zone(), "eth0");
  EXPECT_NE(z, ip("fe80::1"));
  EXPECT_EQ(z.withoutZone(), ip("fe80::1"));
  EXPECT_LT(ip("10.0.0.1"), ip("10.0.0.2"));
  EXPECT_LT(ip("255.255.255.255"), ip("::"));  // IPv4 sorts first

  std::unordered_set<IPAddr> set{ip("10.0.0.1"), ip("::ffff:10.0.0.1"), ip("fe80::1"), ip("fe80::1%eth0")};
  EXPECT_EQ(set.size(), 4u);
  EXPECT_TRUE(set.contains(IPAddr::v4(10, 0, 0, 1)));
}

struct Class {
  std::string addr;
  bool unspecified, loopback, multicast, linkLocal, linkLocalMulticast, priv, broadcast, global;
};

TEST(IPAddr, Classifications) {
  // unspec loop  mcast  llu    llm    priv   bcast  global
  const Class cases[] = {
      {"0.0.0.0", 1, 0, 0, 0, 0, 0, 0, 0},
      {"127.0.0.1", 0, 1, 0, 0, 0, 0, 0, 0},
      {"127.255.255.254", 0, 1, 0, 0, 0, 0, 0, 0},
      {"224.0.0.1", 0, 0, 1, 0, 1, 0, 0, 0},
      {"239.1.1.1", 0, 0, 1, 0, 0, 0, 0, 0},
      {"169.254.1.1", 0, 0, 0, 1, 0, 0, 0, 0},
      {"10.1.2.3", 0, 0, 0, 0, 0, 1, 0, 1},
      {"172.15.255.255", 0, 0, 0, 0, 0, 0, 0, 1},
      {"172.16.0.1", 0, 0, 0, 0, 0, 1, 0, 1},
      {"172.31.255.255", 0, 0, 0, 0, 0, 1, 0, 1},
      {"172.32.0.1", 0, 0, 0, 0, 0, 0, 0, 1},
      {"192.168.1.1", 0, 0, 0, 0, 0, 1, 0, 1},
      {"100.64.0.1", 0, 0, 0, 0, 0, 0, 0, 1},
      {"8.8.8.8", 0, 0, 0, 0, 0, 0, 0, 1},
      {"255.255.255.255", 0, 0, 0, 0, 0, 0, 1, 0},
      {"255.255.255.254", 0, 0, 0, 0, 0, 0, 0, 1},
      {"::", 1, 0, 0, 0, 0, 0, 0, 0},
      {"::1", 0, 1, 0, 0, 0, 0, 0, 0},
      {"ff02::1", 0, 0, 1, 0, 1, 0, 0, 0},
      {"ff05::2", 0, 0, 1, 0, 0, 0, 0, 0},
      {"fe80::1", 0, 0, 0, 1, 0, 0, 0, 0},
      {"febf::1", 0, 0, 0, 1, 0, 0, 0, 0},
      {"fec0::1", 0, 0, 0, 0, 0, 0, 0, 1},
      {"fe80::1%eth0", 0, 0, 0, 1, 0, 0, 0, 0},
      {"fc00::1", 0, 0, 0, 0, 0, 1, 0, 1},
      {"fd12:3456::1", 0, 0, 0, 0, 0, 1, 0, 1},
      {"2001:db8::1", 0, 0, 0, 0, 0, 0, 0, 1},
      // A mapped address is judged as its IPv4 address.
      {"::ffff:0.0.0.0", 1, 0, 0, 0, 0, 0, 0, 0},
      {"::ffff:127.0.0.1", 0, 1, 0, 0, 0, 0, 0, 0},
      {"::ffff:224.0.0.5", 0, 0, 1, 0, 1, 0, 0, 0},
      {"::ffff:169.254.0.1", 0, 0, 0, 1, 0, 0, 0, 0},
      {"::ffff:10.0.0.1", 0, 0, 0, 0, 0, 1, 0, 1},
      {"::ffff:255.255.255.255", 0, 0, 0, 0, 0, 0, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    IPAddr a = ip(c.addr);
    EXPECT_EQ(a.isUnspecified(), c.unspecified);
    EXPECT_EQ(a.isLoopback(), c.loopback);
    EXPECT_EQ(a.isMulticast(), c.multicast);
    EXPECT_EQ(a.isLinkLocalUnicast(), c.linkLocal);
    EXPECT_EQ(a.isLinkLocalMulticast(), c.linkLocalMulticast);
    EXPECT_EQ(a.isPrivate(), c.priv);
    EXPECT_EQ(a.isLimitedBroadcast(), c.broadcast);
    EXPECT_EQ(a.isGlobalUnicast(), c.global);
  }
  IPAddr none;
  EXPECT_FALSE(none.isGlobalUnicast() || none.isUnspecified() || none.isLoopback() || none.isPrivate());
}

TEST(Prefix, ParsePrintAndRefuse) {
  const std::pair<std::string, int> good[] = {
      {"10.77.0.0/24", 24}, {"0.0.0.0/0", 0}, {"192.0.2.1/32", 32}, {"2001:db8::/32", 32},
      {"::/0", 0},          {"::1/128", 128}, {"::ffff:10.0.0.0/104", 104},
  };
  for (const auto& [text, bits] : good) {
    auto p = Prefix::parse(text);
    ASSERT_TRUE(p) << text << ": " << p.error().text();
    EXPECT_EQ(p->bits(), bits);
    EXPECT_EQ(p->toString(), text);
  }
  const std::pair<std::string, std::string> bad[] = {
      {"10.0.0.0", "no '/'"},
      {"10.0.0.0/", "bad bits after slash: \"\""},
      {"10.0.0.0/08", "bad bits after slash: \"08\""},
      {"10.0.0.0/-1", "bad bits after slash: \"-1\""},
      {"10.0.0.0/-0", "bad bits after slash: \"-0\""},
      {"10.0.0.0/+8", "bad bits after slash: \"+8\""},
      {"10.0.0.0/8 ", "bad bits after slash: \"8 \""},
      {"10.0.0.0/33", "prefix length out of range"},
      {"2001:db8::/129", "prefix length out of range"},
      {"fe80::%eth0/64", "IPv6 zones cannot be present in a prefix"},
      {"10.0.0/8", "ParseAddr(\"10.0.0\"): invalid IPv4 address"},
  };
  for (const auto& [text, why] : bad) {
    auto p = Prefix::parse(text);
    ASSERT_FALSE(p) << text;
    EXPECT_EQ(p.error().text(), "netip.ParsePrefix(\"" + text + "\"): " + why);
  }
}

TEST(Prefix, MaskContainsOverlaps) {
  auto pre = [](std::string_view s) { return *Prefix::parse(s); };
  EXPECT_EQ(pre("10.77.0.5/24").masked().toString(), "10.77.0.0/24");
  EXPECT_EQ(pre("10.77.3.5/23").masked().toString(), "10.77.2.0/23");
  EXPECT_EQ(pre("2001:db8:ffff::1/33").masked().toString(), "2001:db8:8000::/33");
  EXPECT_EQ(pre("10.1.2.3/0").masked().toString(), "0.0.0.0/0");

  struct C {
    std::string prefix, addr;
    bool in;
  };
  const C cases[] = {
      {"10.77.0.0/24", "10.77.0.0", true},     {"10.77.0.0/24", "10.77.0.255", true},
      {"10.77.0.0/24", "10.77.1.0", false},    {"10.77.2.0/23", "10.77.3.255", true},
      {"10.77.2.0/23", "10.77.4.0", false},    {"0.0.0.0/0", "255.255.255.255", true},
      {"0.0.0.0/0", "::", false},              {"10.77.0.0/24", "::ffff:10.77.0.1", false},
      {"192.0.2.1/32", "192.0.2.1", true},     {"192.0.2.1/32", "192.0.2.2", false},
      {"2001:db8::/32", "2001:db8:1::1", true}, {"2001:db8::/32", "2001:db9::", false},
      {"::/0", "1.2.3.4", false},              {"fe80::/10", "fe80::1%eth0", false},
      {"::1/128", "::1", true},                {"2001:db8::80/121", "2001:db8::ff", true},
      {"2001:db8::80/121", "2001:db8::7f", false},
  };
  for (const auto& c : cases) EXPECT_EQ(pre(c.prefix).contains(ip(c.addr)), c.in) << c.prefix << " " << c.addr;

  EXPECT_TRUE(pre("10.0.0.0/8").overlaps(pre("10.1.0.0/16")));
  EXPECT_TRUE(pre("10.1.0.0/16").overlaps(pre("10.0.0.0/8")));
  EXPECT_FALSE(pre("10.0.0.0/16").overlaps(pre("10.1.0.0/16")));
  EXPECT_TRUE(pre("0.0.0.0/0").overlaps(pre("192.0.2.1/32")));
  EXPECT_FALSE(pre("0.0.0.0/0").overlaps(pre("::/0")));

  // Built by hand with too many bits: not a usable prefix.
  Prefix wide(IPAddr::v4(10, 0, 0, 0), 33);
  EXPECT_FALSE(wide.valid());
  EXPECT_FALSE(wide.contains(IPAddr::v4(10, 0, 0, 1)));
  EXPECT_FALSE(Prefix(ip("2001:db8::"), 129).contains(ip("2001:db8::")));
  EXPECT_EQ(wide.toString(), "invalid Prefix");
}

TEST(AddrPort, BracketsForIPv6Only) {
  const std::pair<std::string, std::uint16_t> good[] = {
      {"192.0.2.1:8443", 8443},        {"0.0.0.0:0", 0},           {"[2001:db8::1]:443", 443},
      {"[fe80::1%eth0]:80", 80},       {"[::ffff:1.2.3.4]:53", 53}, {"[::]:65535", 65535},
  };
  for (const auto& [text, port] : good) {
    auto ap = AddrPort::parse(text);
    ASSERT_TRUE(ap) << text << ": " << ap.error().text();
    EXPECT_EQ(ap->port(), port);
    EXPECT_EQ(ap->toString(), text);
  }
  EXPECT_EQ(AddrPort(ip("2001:0db8::0001"), 8443).toString(), "[2001:db8::1]:8443");

  const std::pair<std::string, std::string> bad[] = {
      {"192.0.2.1", "not an ip:port"},
      {"192.0.2.1:", "missing port"},
      {"192.0.2.1:65536", "invalid port"},
      {"192.0.2.1:-1", "invalid port"},
      {"192.0.2.1:http", "invalid port"},
      {"192.0.2.1:80 ", "invalid port"},
      {"2001:db8::1:80", "IPv6 address needs brackets"},
      {"[192.0.2.1]:80", "unexpected brackets"},
      {"[::1]:", "missing port"},
      {"example.com:80", "ParseAddr(\"example.com\"): invalid IPv4 address"},
  };
  for (const auto& [text, why] : bad) {
    auto ap = AddrPort::parse(text);
    ASSERT_FALSE(ap) << text;
    EXPECT_EQ(ap.error().text(), "invalid address \"" + text + "\": " + why);
  }
  EXPECT_FALSE(AddrPort::parse("[::1]"));
  EXPECT_FALSE(AddrPort::parse("[::1]]:80"));
}

TEST(HostPort, SplitAndJoinLikeGo) {
  struct Good {
    std::string in, host, port;
  };
  const Good good[] = {
      {"localhost:http", "localhost", "http"},
      {"localhost:80", "localhost", "80"},
      {"localhost%lo0:http", "localhost%lo0", "http"},
      {"[localhost%lo0]:80", "localhost%lo0", "80"},
      {"127.0.0.1:http", "127.0.0.1", "http"},
      {"[::1]:http", "::1", "http"},
      {"[::1%lo0]:80", "::1%lo0", "80"},
      {":80", "", "80"},
      {"localhost:", "localhost", ""},
      {"[::1]:", "::1", ""},
  };
  for (const auto& g : good) {
    auto r = splitHostPort(g.in);
    ASSERT_TRUE(r) << g.in << ": " << r.error().text();
    EXPECT_EQ(r->first, g.host) << g.in;
    EXPECT_EQ(r->second, g.port) << g.in;
    if (g.in != "localhost%lo0:http" && g.in != "[localhost%lo0]:80") {
      EXPECT_EQ(joinHostPort(g.host, g.port), g.in);
    }
  }
  const std::pair<std::string, std::string> bad[] = {
      {"golang.org", "missing port in address"},
      {"127.0.0.1", "missing port in address"},
      {"[::1]", "missing port in address"},
      {"[fe80::1%lo0]", "missing port in address"},
      {"::1", "too many colons in address"},
      {"fe80::1%lo0:80", "too many colons in address"},
      {"[::1]:80:90", "too many colons in address"},
      {"[foo:bar]", "missing port in address"},
      {"[foo:bar]baz", "missing port in address"},
      {"[foo]bar:baz", "missing port in address"},
      {"[foo]:[bar]:baz", "too many colons in address"},
      {"[foo]:[bar]baz", "unexpected '[' in address"},
      {"foo[bar]:baz", "unexpected '[' in address"},
      {"foo]bar:baz", "unexpected ']' in address"},
      {"[foo", "missing port in address"},
      {"[foo:bar", "missing ']' in address"},
  };
  for (const auto& [in, why] : bad) {
    auto r = splitHostPort(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().text(), "address " + in + ": " + why);
  }
}

}  // namespace
}  // namespace marlevo
