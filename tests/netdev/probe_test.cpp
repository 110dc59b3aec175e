#include "netdev/probe.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

namespace marlevo::netdev {
namespace {

using namespace testing;

constexpr std::array<std::uint8_t, 20> kSeed{0x12, 0x34, 0x56, 0x78, 1, 2,  3,  4,  5,  6,
                                             7,    8,    9,    10,   11, 12, 13, 14, 15, 16};

// The one's-complement sum over data, folded: 0xffff for a correct checksum.
std::uint16_t onesSum(std::span<const std::uint8_t> data, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) sum += std::uint32_t(data[i] << 8 | data[i + 1]);
  if (data.size() % 2) sum += std::uint32_t(data.back() << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return std::uint16_t(sum);
}

std::uint32_t pseudoSum(const IPAddr& src, const IPAddr& dst, std::size_t len) {
  std::uint32_t sum = onesSum({src.data(), 16}) + onesSum({dst.data(), 16});
  return sum + std::uint32_t(len) + 58;
}

std::shared_ptr<gatewayProbe> probeFor(const char* src, const char* gw, Clock& clock = systemClock()) {
  return newGatewayProbe(ip(src), ip(gw), std::span<const std::uint8_t, 20>(kSeed), clock);
}

// The echo reply the gateway would send, as a whole packet.
carrier::Packet replyPacket(const gatewayProbe& p) {
  auto proto = p.source().is4() ? 1 : 58;
  return carrier::Packet::copyOf(*packet::Datagram(p.gateway(), p.source(), std::uint8_t(proto), p.reply()));
}

TEST(GatewayProbe, IPv4EchoWithValidChecksums) {
  auto p = probeFor("10.77.0.9", "10.77.0.1");
  ASSERT_TRUE(p);
  auto req = p->request();
  ASSERT_EQ(req.size(), 44u);
  auto addrs = packet::Addresses(req);
  ASSERT_TRUE(addrs);
  EXPECT_EQ(addrs->source, ip("10.77.0.9"));
  EXPECT_EQ(addrs->destination, ip("10.77.0.1"));
  EXPECT_EQ(req[9], 1);
  EXPECT_EQ(onesSum(req.first(20)), 0xffff);
  auto icmp = req.subspan(20);
  EXPECT_EQ(icmp[0], 8);
  EXPECT_EQ(icmp[1], 0);
  EXPECT_TRUE(std::equal(kSeed.begin(), kSeed.end(), icmp.begin() + 4));  // id, sequence, data
  EXPECT_EQ(onesSum(icmp), 0xffff);

  auto rep = p->reply();
  ASSERT_EQ(rep.size(), 24u);
  EXPECT_EQ(rep[0], 0);
  EXPECT_TRUE(std::equal(kSeed.begin(), kSeed.end(), rep.begin() + 4));
  EXPECT_EQ(onesSum(rep), 0xffff);
}

TEST(GatewayProbe, IPv6EchoWithPseudoHeaderChecksums) {
  auto p = probeFor("fd00:1::5", "fd00:1::1");
  ASSERT_TRUE(p);
  auto req = p->request();
  ASSERT_EQ(req.size(), 64u);
  EXPECT_EQ(req[6], 58);
  auto icmp = req.subspan(40);
  EXPECT_EQ(icmp[0], 128);
  EXPECT_EQ(onesSum(icmp, pseudoSum(ip("fd00:1::5"), ip("fd00:1::1"), 24)), 0xffff);
  auto rep = p->reply();
  EXPECT_EQ(rep[0], 129);
  // The reply travels the other way, so its pseudo-header is reversed.
  EXPECT_EQ(onesSum(rep, pseudoSum(ip("fd00:1::1"), ip("fd00:1::5"), 24)), 0xffff);
}

TEST(GatewayProbe, NoProbeWithoutEncodableMessagesAndFreshOnesDiffer) {
  EXPECT_FALSE(newGatewayProbe(ip("10.0.0.7"), ip("fd00::1")));
  EXPECT_FALSE(newGatewayProbe(IPAddr(), IPAddr()));
  auto a = newGatewayProbe(ip("10.0.0.7"), ip("10.0.0.1"));
  auto b = newGatewayProbe(ip("10.0.0.7"), ip("10.0.0.1"));
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(std::ranges::equal(a->request(), b->request()));
}

TEST(GatewayProbe, MatchesOnlyTheExactUnfragmentedReply) {
  auto p4 = probeFor("10.77.0.9", "10.77.0.1");
  auto p6 = probeFor("fd00:1::5", "fd00:1::1");
  struct Case {
    const char* name;
    std::shared_ptr<gatewayProbe> probe;
    std::function<void(carrier::Packet&)> change;
    bool match;
  } cases[] = {
      {"v4 reply", p4, [](carrier::Packet&) {}, true},
      {"v4 don't-fragment ignored", p4, [](carrier::Packet& q) { q.data()[6] |= 0x40; }, true},
      {"v4 more fragments", p4, [](carrier::Packet& q) { q.data()[6] |= 0x20; }, false},
      {"v4 fragment offset", p4, [](carrier::Packet& q) { q.data()[7] = 1; }, false},
      {"v4 not ICMP", p4, [](carrier::Packet& q) { q.data()[9] = 17; }, false},
      {"v4 one data byte differs", p4, [](carrier::Packet& q) { q.data()[q.size() - 1] ^= 1; }, false},
      {"v4 one byte longer", p4, [](carrier::Packet& q) { q.resize(q.size() + 1); }, false},
      {"v4 echo request", p4, [](carrier::Packet& q) { q.data()[20] = 8; }, false},
      {"v6 reply", p6, [](carrier::Packet&) {}, true},
      {"v6 behind an extension header", p6, [](carrier::Packet& q) { q.data()[6] = 0; }, false},
      {"v6 one data byte differs", p6, [](carrier::Packet& q) { q.data()[50] ^= 0x80; }, false},
  };
  for (const auto& c : cases) {
    carrier::Packet q = replyPacket(*c.probe);
    c.change(q);
    EXPECT_EQ(c.probe->matches(q.bytes()), c.match) << c.name;
  }

  // Options in the IPv4 header: the message starts after IHL words.
  carrier::Packet plain = replyPacket(*p4);
  std::vector<std::uint8_t> opt(plain.bytes().begin(), plain.bytes().begin() + 20);
  opt[0] = 0x46;
  opt.insert(opt.end(), {1, 1, 1, 0});  // NOP NOP NOP END
  opt.insert(opt.end(), p4->reply().begin(), p4->reply().end());
  EXPECT_TRUE(p4->matches(opt));

  auto addrs = *packet::Addresses(plain.bytes());
  EXPECT_TRUE(p4->isReply(addrs, plain.bytes()));
  std::swap(addrs.source, addrs.destination);
  EXPECT_FALSE(p4->isReply(addrs, plain.bytes()));
}

struct ReportFixture : ::testing::Test {
  Loop loop;
  FakeClock clock;
  std::shared_ptr<gatewayProbe> probe = probeFor("10.77.0.9", "10.77.0.1", clock);
  Context ctx = Context::background().child();
  std::vector<std::pair<std::chrono::nanoseconds, bool>> reports;
  std::shared_ptr<bool> finished;

  void startReport() {
    finished = loop.spawn(probe->report(ctx, [this](std::chrono::nanoseconds d, bool ok) { reports.emplace_back(d, ok); }));
    loop.settle();
  }
  void TearDown() override {
    ctx.cancel();
    loop.until([&] { return !finished || *finished; });
  }
};

TEST_F(ReportFixture, ReplyInsideTheWindowGivesItsRoundTrip) {
  for (auto [after, ok] : {std::pair{1s, true}, std::pair{3s, true}}) {
    probe = probeFor("10.77.0.9", "10.77.0.1", clock);
    reports.clear();
    startReport();
    auto t0 = clock.monotonic();
    probe->markSent(t0);
    probe->complete(t0 + after);
    probe->complete(t0 + 100ms);  // later replies do not count
    loop.settle();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].first, std::chrono::nanoseconds(after));
    EXPECT_EQ(reports[0].second, ok);
    ASSERT_TRUE(*finished);
  }
}

TEST_F(ReportFixture, LateReplyOrNoReplyFails) {
  startReport();
  auto t0 = clock.monotonic();
  probe->markSent(t0);
  probe->complete(t0 + 3200ms);
  loop.settle();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], std::make_pair(std::chrono::nanoseconds(0), false));

  probe = probeFor("10.77.0.9", "10.77.0.1", clock);
  reports.clear();
  startReport();
  probe->markSent(clock.monotonic());
  loop.settle();
  clock.advance(2999ms);
  loop.settle();
  EXPECT_TRUE(reports.empty());
  clock.advance(1ms);
  loop.settle();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], std::make_pair(std::chrono::nanoseconds(0), false));
}

TEST_F(ReportFixture, FailedSendReportsAtOnce) {
  startReport();
  probe->markSent(clock.monotonic());
  probe->markSendFailed();
  loop.settle();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_FALSE(reports[0].second);
}

TEST_F(ReportFixture, EndedContextReportsNothing) {
  startReport();
  ctx.cancel();
  loop.settle();
  EXPECT_TRUE(*finished);

  ctx = Context::background().child();
  startReport();
  probe->markSent(clock.monotonic());
  loop.settle();
  ctx.cancel();
  loop.settle();
  EXPECT_TRUE(*finished);
  EXPECT_TRUE(reports.empty());
}

}  // namespace
}  // namespace marlevo::netdev
