// The DNS service's decisions, against a scripted upstream: refusals,
// direct names turned into aliases (also through a CNAME chain), Russian
// addresses passed as they are, tunnel names passed untouched, the UDP
// size rule, the retries and the recovery over DNS over HTTPS.
#include "split/resolve.hpp"

#include <map>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/async.hpp"
#include "split/addresses.hpp"
#include "split/aliases.hpp"

namespace marlevo::split {
namespace {

IPAddr ip(std::string_view s) { return *IPAddr::parse(s); }
dns::Name N(std::string_view s) { return *dns::Name::parse(s); }

Policy testPolicy() {
  Policy p;
  p.Domain = [](std::string_view n) { return n == "ru" || n.ends_with(".ru"); };
  p.IP = [](const IPAddr& a) {
    return Prefix(ip("77.88.0.0"), 16).contains(a) || Prefix(ip("2a02:6b8::"), 32).contains(a);
  };
  return p;
}

Bytes query(std::string_view name, std::uint16_t type, std::uint16_t id = 0x1234, std::optional<std::uint16_t> edns = {},
            int questions = 1, std::uint8_t opcode = 0) {
  Bytes buf(512);
  dns::Builder b(buf, dns::Header{.id = id, .opcode = opcode, .recursionDesired = true});
  for (int i = 0; i < questions; ++i) EXPECT_TRUE(b.addQuestion({N(name), type, dns::kClassIN}));
  if (edns) {
    EXPECT_TRUE(b.addEDNS({.udpSize = *edns}));
  }
  buf.resize(*b.finish());
  return buf;
}

// An upstream answer: for each (owner, CNAME target or address) in order.
struct Answer {
  std::string owner;
  std::string value;  // an address, or "cname:TARGET"
  std::uint32_t ttl = 300;
};

Bytes reply(const Bytes& q, const std::vector<Answer>& answers, std::uint16_t rcode = 0, bool truncated = false) {
  auto m = dns::Message::parse(q);
  EXPECT_TRUE(m);
  Bytes buf(65535);
  dns::Builder b(buf, dns::Header{.id = m->header().id, .response = true, .truncated = truncated,
                                  .recursionDesired = true, .recursionAvailable = true, .authenticData = true,
                                  .rcode = rcode});
  EXPECT_TRUE(b.addQuestion(m->question()));
  for (const Answer& a : answers) {
    if (a.value.starts_with("cname:")) {
      EXPECT_TRUE(b.addCNAME(dns::Section::answer, N(a.owner), a.ttl, N(a.value.substr(6))));
    } else {
      EXPECT_TRUE(b.addAddress(dns::Section::answer, N(a.owner), a.ttl, ip(a.value)));
    }
  }
  EXPECT_TRUE(b.addSOA(dns::Section::authority, N("ru"), 60, dns::Soa{N("ns.ru"), N("host.ru")}));
  buf.resize(*b.finish());
  return buf;
}

struct Call {
  Network network;
  IPAddr resolver;
  bool direct;
};

struct Lookup : ::testing::Test {
  asio::io_context io;
  AddressTable aliases{{}, {}, 0};
  std::vector<Call> calls;
  int recovered = 0;
  // What the upstream answers a query with, by network; empty: it fails.
  std::function<Bytes(const Bytes&, Network)> upstream;
  std::function<Bytes(const Bytes&)> doh;
  std::vector<IPAddr> tunnel{ip("10.77.0.2"), ip("fd77:77::2")};
  std::vector<IPAddr> resolvers{ip("1.1.1.1"), ip("1.0.0.1")};

  std::unique_ptr<Resolver> make() {
    Resolver::Hooks h;
    h.exchange = [this](Context, Bytes q, Network n, IPAddr r, bool direct) -> asio::awaitable<Result<Exchanged>> {
      calls.push_back({n, r, direct});
      Bytes got = upstream ? upstream(q, n) : Bytes{};
      if (got.empty()) co_return fail("upstream failed");
      co_return Exchanged{got};
    };
    h.recover = [this](Context, Bytes q, IPAddr) -> asio::awaitable<Result<Exchanged>> {
      ++recovered;
      Bytes got = doh ? doh(q) : Bytes{};
      if (got.empty()) co_return fail("doh failed");
      co_return Exchanged{got};
    };
    h.directAnswer = [this](const IPAddr& real, std::uint32_t ttl) -> Result<IPAddr> {
      if (publicTarget(real) && testPolicy().IP(real)) return real;
      return aliases.alias(real, ttl);
    };
    return std::make_unique<Resolver>(testPolicy(), resolvers, tunnel, std::move(h));
  }

  std::optional<Bytes> ask(Resolver& r, const Bytes& q, Network n = Network::udp) {
    auto got = testing::runCo(io, r.lookup(Context::background(), q, n));
    return got ? *got : std::nullopt;
  }
};

dns::Message parsed(const Bytes& b) {
  auto m = dns::Message::parse(b);
  EXPECT_TRUE(m) << (m ? "" : m.error().text());
  return *m;
}

std::vector<std::pair<IPAddr, std::uint32_t>> addresses(const dns::Message& m) {
  std::vector<std::pair<IPAddr, std::uint32_t>> out;
  for (const dns::Record& rr : m.answers()) {
    if (auto a = rr.address()) out.emplace_back(*a, rr.ttl);
  }
  return out;
}

TEST_F(Lookup, RefusesOrIgnoresWhatItCannotServe) {
  auto r = make();
  Bytes junk{1, 2, 3};
  EXPECT_FALSE(ask(*r, junk)) << "not DNS: no answer";
  Bytes q = query("yandex.ru", dns::kTypeA);
  EXPECT_FALSE(ask(*r, reply(q, {}))) << "a response sent as a query";
  struct Case {
    const char* what;
    Bytes q;
  } cases[] = {
      {"two questions", query("yandex.ru", dns::kTypeA, 7, {}, 2)},
      {"opcode STATUS", query("yandex.ru", dns::kTypeA, 7, {}, 1, 2)},
  };
  for (const auto& c : cases) {
    auto got = ask(*r, c.q);
    ASSERT_TRUE(got) << c.what;
    dns::Message m = parsed(*got);
    EXPECT_EQ(m.header().rcode, dns::kRcodeRefused) << c.what;
    EXPECT_TRUE(m.header().response && m.header().recursionAvailable) << c.what;
  }
  EXPECT_TRUE(calls.empty());
}

TEST_F(Lookup, DirectNamesGetNoServiceRecords) {
  auto r = make();
  for (std::uint16_t t : {dns::kTypeHTTPS, dns::kTypeSVCB, dns::kTypeANY}) {
    auto got = ask(*r, query("www.yandex.ru", t));
    ASSERT_TRUE(got);
    dns::Message m = parsed(*got);
    EXPECT_EQ(m.header().rcode, dns::kRcodeNoError);
    EXPECT_EQ(m.count(dns::Section::answer), 0);
  }
  EXPECT_TRUE(calls.empty()) << "no upstream traffic";
}

TEST_F(Lookup, DirectNamesGetAliasesOrTheirRussianAddresses) {
  upstream = [](const Bytes& q, Network) {
    return reply(q, {{"mail.ru", "cname:cdn.mail.ru", 600}, {"cdn.mail.ru", "93.184.216.34", 600},
                     {"cdn.mail.ru", "77.88.55.80", 5}, {"other.example", "93.184.216.99"}});
  };
  auto r = make();
  auto got = ask(*r, query("Mail.RU", dns::kTypeA));
  ASSERT_TRUE(got);
  dns::Message m = parsed(*got);
  EXPECT_EQ(m.header().rcode, 0);
  EXPECT_FALSE(m.header().authenticData);
  EXPECT_EQ(m.count(dns::Section::authority), 0);
  auto a = addresses(m);
  ASSERT_EQ(a.size(), 2u) << "the record outside the chain is dropped";
  EXPECT_TRUE(kAliasRange4.contains(a[0].first));
  EXPECT_EQ(a[0].second, 30u);
  EXPECT_EQ(aliases.real(a[0].first), ip("93.184.216.34"));
  EXPECT_EQ(a[1], std::make_pair(ip("77.88.55.80"), 5u)) << "a Russian address is given as it is";
  EXPECT_EQ(m.answers().begin()->ttl, 30u) << "the CNAME's TTL is lowered too";
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].direct);
  EXPECT_EQ(calls[0].resolver, ip("1.1.1.1"));
  EXPECT_EQ(r->directQueries(), 1u);

  auto again = ask(*r, query("mail.ru", dns::kTypeA));
  ASSERT_TRUE(again);
  EXPECT_EQ(addresses(parsed(*again))[0].first, a[0].first) << "the same alias within its lifetime";
}

TEST_F(Lookup, TunnelNamesPassUntouchedUnlessTheirChainIsDirect) {
  upstream = [](const Bytes& q, Network) {
    auto m = dns::Message::parse(q);
    if (m->question().name.text() == "shop.example")
      return reply(q, {{"shop.example", "cname:shop.ozon.ru"}, {"shop.ozon.ru", "93.184.216.40"}});
    if (m->question().type == dns::kTypeHTTPS) return reply(q, {{"www.example", "cname:x.ozon.ru"}});
    return reply(q, {{"www.example", "93.184.216.34"}});
  };
  auto r = make();
  Bytes q = query("www.example", dns::kTypeA);
  auto plain = ask(*r, q);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, reply(q, {{"www.example", "93.184.216.34"}})) << "byte for byte";
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].direct);
  EXPECT_EQ(r->tunnelQueries(), 1u);

  auto chained = ask(*r, query("shop.example", dns::kTypeA));
  ASSERT_TRUE(chained);
  auto a = addresses(parsed(*chained));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_TRUE(kAliasRange4.contains(a[0].first)) << "direct through its CNAME";

  auto https = ask(*r, query("www.example", dns::kTypeHTTPS));
  ASSERT_TRUE(https);
  EXPECT_EQ(parsed(*https).count(dns::Section::answer), 0) << "HTTPS of a name direct by its chain";
}

TEST_F(Lookup, AFamilyTheTunnelLacksKeepsOnlyDirectAddresses) {
  tunnel = {ip("10.77.0.2")};
  upstream = [](const Bytes& q, Network) {
    return reply(q, {{"www.example", "2a02:6b8::10"}, {"www.example", "2606:4700::1"}});
  };
  auto r = make();
  auto got = ask(*r, query("www.example", dns::kTypeAAAA));
  ASSERT_TRUE(got);
  auto a = addresses(parsed(*got));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].first, ip("2a02:6b8::10"));
}

TEST_F(Lookup, UDPAnswersFitTheClientsLimit) {
  std::vector<Answer> many;
  for (int i = 1; i <= 90; ++i) many.push_back({"big.example", "93.184.216." + std::to_string(i)});
  upstream = [&](const Bytes& q, Network) { return reply(q, many); };
  auto r = make();
  Bytes q = query("big.example", dns::kTypeA, 9, 4096);
  ASSERT_GT(reply(q, many).size(), 1232u);
  auto udp = ask(*r, q, Network::udp);
  ASSERT_TRUE(udp);
  EXPECT_LE(udp->size(), 1232u);
  dns::Message m = parsed(*udp);
  EXPECT_TRUE(m.header().truncated);
  EXPECT_EQ(m.count(dns::Section::answer), 0);
  auto tcp = ask(*r, q, Network::tcp);
  ASSERT_TRUE(tcp);
  EXPECT_EQ(parsed(*tcp).count(dns::Section::answer), 90);

  Bytes small = query("big.example", dns::kTypeA, 9);
  auto plain = ask(*r, small, Network::udp);
  ASSERT_TRUE(plain);
  EXPECT_LE(plain->size(), 512u) << "without EDNS0 the limit is 512";
}

TEST_F(Lookup, FailuresFallBackToTCPAndTheNextResolver) {
  upstream = [](const Bytes& q, Network n) {
    if (n == Network::udp) return reply(q, {}, 0, true);  // truncated over UDP
    return Bytes{};                                       // and TCP fails
  };
  auto r = make();
  auto got = ask(*r, query("www.example", dns::kTypeA));
  ASSERT_TRUE(got);
  EXPECT_EQ(parsed(*got).header().rcode, dns::kRcodeServFail);
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1].network, Network::tcp);
  EXPECT_EQ(calls[2].resolver, ip("1.0.0.1"));
  EXPECT_EQ(r->tunnelQueries(), 1u) << "counted once per lookup";

  resolvers = {ip("77.88.8.8")};  // a resolver inside the direct prefixes
  auto r2 = make();
  calls.clear();
  auto refused = ask(*r2, query("www.example", dns::kTypeA));
  ASSERT_TRUE(refused);
  EXPECT_EQ(parsed(*refused).header().rcode, dns::kRcodeRefused) << "no resolver usable for a tunnel name";
  EXPECT_TRUE(calls.empty());
}

TEST_F(Lookup, ADirectErrorWithAnswersIsAnsweredBare) {
  upstream = [](const Bytes& q, Network) { return reply(q, {{"x.ru", "93.184.216.34"}}, dns::kRcodeNXDomain); };
  auto r = make();
  auto got = ask(*r, query("x.ru", dns::kTypeA));
  ASSERT_TRUE(got);
  dns::Message m = parsed(*got);
  EXPECT_EQ(m.header().rcode, dns::kRcodeNXDomain);
  EXPECT_EQ(m.count(dns::Section::answer), 0);
}

TEST_F(Lookup, UpstreamAliasesAreBypassedOverHTTPS) {
  upstream = [](const Bytes& q, Network) { return reply(q, {{"vk.ru", "198.18.0.1"}}); };
  doh = [](const Bytes& q) { return reply(q, {{"vk.ru", "93.184.216.50"}}); };
  auto r = make();
  auto got = ask(*r, query("vk.ru", dns::kTypeA));
  ASSERT_TRUE(got);
  EXPECT_EQ(recovered, 1);
  auto a = addresses(parsed(*got));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(aliases.real(a[0].first), ip("93.184.216.50"));

  doh = {};
  auto failed = ask(*r, query("vk.ru", dns::kTypeA));
  ASSERT_TRUE(failed);
  EXPECT_EQ(parsed(*failed).header().rcode, dns::kRcodeServFail);

  // A private address in the answer is not an upstream alias: no recovery.
  upstream = [](const Bytes& q, Network) { return reply(q, {{"vk.ru", "198.18.0.1"}, {"vk.ru", "10.0.0.1"}}); };
  recovered = 0;
  auto mixed = ask(*r, query("vk.ru", dns::kTypeA));
  ASSERT_TRUE(mixed);
  EXPECT_EQ(parsed(*mixed).header().rcode, dns::kRcodeServFail);
  EXPECT_EQ(recovered, 0);
}

TEST(ParseDNSReply, MustMatchTheQuery) {
  Bytes q = query("www.example", dns::kTypeA, 77);
  auto qm = *dns::Message::parse(q);
  EXPECT_TRUE(parseDNSReply(reply(q, {}), qm));
  EXPECT_TRUE(parseDNSReply(reply(query("WWW.Example", dns::kTypeA, 77), {}), qm)) << "case does not count";
  for (const Bytes& bad : {reply(query("www.example", dns::kTypeA, 78), {}),
                           reply(query("www.example", dns::kTypeAAAA, 77), {}),
                           reply(query("other.example", dns::kTypeA, 77), {}), q, Bytes{1, 2}}) {
    auto r = parseDNSReply(bad, qm);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "invalid DNS response");
  }
}

TEST(CNAMEChain, StopsAtLoopsAndMissingLinks) {
  Bytes q = query("a.example", dns::kTypeA);
  Bytes loop = reply(q, {{"a.example", "cname:B.example"}, {"b.example", "cname:a.example"}});
  Chain c = cnameChain(*dns::Message::parse(loop), dns::Message::parse(q)->question());
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[1].text(), "b.example");
  std::vector<Answer> links;
  for (int i = 0; i < 20; ++i) links.push_back({"n" + std::to_string(i) + ".example", "cname:n" + std::to_string(i + 1) + ".example"});
  Bytes lq = query("n0.example", dns::kTypeA);
  Chain longest = cnameChain(*dns::Message::parse(reply(lq, links)), dns::Message::parse(lq)->question());
  EXPECT_EQ(longest.size(), 17u) << "the question and 16 links";
}

}  // namespace
}  // namespace marlevo::split
