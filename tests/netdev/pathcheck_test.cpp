#include "netdev/pathcheck.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

namespace marlevo::netdev {
namespace {

using namespace testing;

struct PathCheckFixture : ::testing::Test {
  Loop loop;
  FakeClock clock;
  Context ctx = Context::background().child();
  std::shared_ptr<PacketChannel> uplink = std::make_shared<PacketChannel>(16);
  std::shared_ptr<sessionPathCheck> check = std::make_shared<sessionPathCheck>(
      newGatewayProbe(testing::ip("10.77.0.9"), testing::ip("10.77.0.1"), clock), clock);

  void TearDown() override {
    ctx.cancel();
    loop.settle();
  }
  std::optional<std::string> verdict(VerdictChannel& v) {
    loop.settle();
    return v.tryPop();
  }
  int probesSent() {
    int n = 0;
    while (auto p = uplink->tryPop()) {
      EXPECT_TRUE(std::ranges::equal(p->bytes(), check->probe()->request()));
      ++n;
    }
    return n;
  }
};

TEST_F(PathCheckFixture, AnyDownlinkPacketProvesThePath) {
  check->setSupported(true);
  check->received();  // before the check: does not count
  auto v = check->start(loop.ex(), ctx, uplink);
  EXPECT_EQ(verdict(*v), std::nullopt);
  EXPECT_EQ(probesSent(), 1);
  clock.advance(1s);
  check->received();
  EXPECT_EQ(verdict(*v), "healthy");
}

TEST_F(PathCheckFixture, SilenceGivesUnresponsiveAfterExactlyTwoProbes) {
  check->setSupported(true);
  auto v = check->start(loop.ex(), ctx, uplink);
  loop.settle();
  EXPECT_EQ(probesSent(), 1);
  clock.advance(2999ms);
  EXPECT_EQ(verdict(*v), std::nullopt);
  EXPECT_EQ(probesSent(), 0);
  clock.advance(1ms);
  EXPECT_EQ(verdict(*v), std::nullopt);
  EXPECT_EQ(probesSent(), 1);  // the same request once more
  clock.advance(2999ms);
  EXPECT_EQ(verdict(*v), std::nullopt);
  clock.advance(1ms);
  EXPECT_EQ(verdict(*v), "unresponsive");
  EXPECT_EQ(probesSent(), 0);
}

TEST_F(PathCheckFixture, TimerRunsWhileTheUplinkIsFull) {
  uplink = std::make_shared<PacketChannel>(1);
  (void)uplink->offer(carrier::Packet::copyOf(check->probe()->request()));
  auto v = check->check(loop.ex(), ctx, uplink);
  loop.settle();
  clock.advance(3s);
  loop.settle();
  clock.advance(3s);
  EXPECT_EQ(verdict(*v), "unresponsive");
  EXPECT_EQ(uplink->size(), 1u);
}

TEST_F(PathCheckFixture, NeverAnsweredGatewayIsUnsupported) {
  auto v = check->start(loop.ex(), ctx, uplink);
  EXPECT_EQ(v->tryPop(), "unsupported");
  EXPECT_EQ(probesSent(), 0);

  auto none = std::make_shared<sessionPathCheck>(nullptr, clock);
  EXPECT_EQ(none->start(loop.ex(), ctx, uplink)->tryPop(), "unsupported");
}

TEST_F(PathCheckFixture, EndedContextAbandonsTheCheck) {
  check->setSupported(true);
  auto v = check->start(loop.ex(), ctx, uplink);
  loop.settle();
  ctx.cancel();
  EXPECT_EQ(verdict(*v), "");
}

}  // namespace
}  // namespace marlevo::netdev
