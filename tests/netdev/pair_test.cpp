#include "netdev/pair.hpp"

#include <gtest/gtest.h>

#include "netdev/bridge.hpp"
#include "netdev/pipe.hpp"
#include "support.hpp"

namespace marlevo::netdev {
namespace {

using namespace testing;

MARLEVO_SENTINEL(errBroken, "direction broke")

// A direction that reads its pipe until the read fails, then returns the
// read's error; a shutdown seen before a read gives no error.
PairDirection reader(std::shared_ptr<PipeEndpoint> ep, std::vector<std::string>& seen) {
  return [ep, &seen](Context done) -> asio::awaitable<Status> {
    for (;;) {
      if (done.done()) co_return Status{};
      auto p = co_await ep->ReadPacket();
      if (!p) co_return fail(p.error());
      seen.push_back(tagOf(p->bytes()));
    }
  };
}

struct PairFixture : ::testing::Test {
  Loop loop;
  Context ctx = Context::background().child();
  std::shared_ptr<PipeEndpoint> left = std::make_shared<PipeEndpoint>();
  std::shared_ptr<PipeEndpoint> right = std::make_shared<PipeEndpoint>();
  std::vector<std::string> seenLeft, seenRight;
  int closes = 0;

  std::function<void()> closer() {
    return [this] {
      ++closes;
      (void)left->Close();
      (void)right->Close();
    };
  }
};

TEST_F(PairFixture, FirstDirectionResultEndsThePair) {
  auto result = loop.spawn(runPair(
      ctx, std::nullopt, closer(), reader(left, seenLeft),
      [](Context) -> asio::awaitable<Status> { co_return fail(errBroken()); }));
  ASSERT_TRUE(loop.until([&] { return result->has_value(); }));
  EXPECT_TRUE(is((*result)->error(), errBroken()));
  EXPECT_EQ(closes, 1);
  EXPECT_TRUE(left->isClosed());
}

TEST_F(PairFixture, StopSignalAndContextEndGiveTheirErrors) {
  Context stop = Context::background().child();
  auto stopped = loop.spawn(runPair(ctx, stop, closer(), reader(left, seenLeft), reader(right, seenRight)));
  loop.settle();
  EXPECT_FALSE(*stopped);
  stop.cancel();
  ASSERT_TRUE(loop.until([&] { return stopped->has_value(); }));
  EXPECT_TRUE(is((*stopped)->error(), errs::routerStopped()));
  EXPECT_EQ((*stopped)->error().text(), "packet router stopped");

  left = std::make_shared<PipeEndpoint>();
  right = std::make_shared<PipeEndpoint>();
  Context c = ctx.child();
  auto canceled = loop.spawn(runPair(c, stop.child(), closer(), reader(left, seenLeft), reader(right, seenRight)));
  // Already stopped: the stop signal wins at once.
  ASSERT_TRUE(loop.until([&] { return canceled->has_value(); }));
  EXPECT_TRUE(is((*canceled)->error(), errs::routerStopped()));

  left = std::make_shared<PipeEndpoint>();
  right = std::make_shared<PipeEndpoint>();
  Context c2 = ctx.child();
  auto ended = loop.spawn(runPair(c2, std::nullopt, closer(), reader(left, seenLeft), reader(right, seenRight)));
  loop.settle();
  left->inject(ipPacket("10.0.0.2", "8.8.8.8", "before-end"));
  loop.settle();
  c2.cancel(errBroken());  // the cause is not the result: the context's error is
  ASSERT_TRUE(loop.until([&] { return ended->has_value(); }));
  EXPECT_EQ((*ended)->error().text(), "context canceled");
  EXPECT_EQ(seenLeft, (std::vector<std::string>{"before-end"}));
  EXPECT_EQ(closes, 3);
}

struct BridgeFixture : ::testing::Test {
  Loop loop;
  Context ctx = Context::background().child();
  std::shared_ptr<PipeEndpoint> device = std::make_shared<PipeEndpoint>(64, 1400);
  std::shared_ptr<PipeEndpoint> session = std::make_shared<PipeEndpoint>(64, 1400);

  void TearDown() override {
    ctx.cancel();
    loop.settle();
  }
};

std::vector<std::string> drain(PipeEndpoint& ep) {
  std::vector<std::string> out;
  while (auto p = ep.tryTake()) out.push_back(tagOf(p->bytes()));
  return out;
}

TEST_F(BridgeFixture, FiltersByAssignedAddressesAndSurvivesOversizedPackets) {
  auto result = loop.spawn(Bridge(ctx, device, session, {ip("10.77.0.9"), ip("fd00::9")}));
  device->inject(ipPacket("10.77.0.9", "8.8.8.8", "up-v4"));
  device->inject(ipPacket("10.77.0.50", "8.8.8.8", "up-foreign-source"));
  carrier::Packet junk = ipPacket("10.77.0.9", "8.8.8.8", "up-junk");
  junk.resize(19);
  device->inject(std::move(junk));
  device->inject(ipPacket("fd00::9", "2001:db8::1", "up-v6"));
  session->inject(ipPacket("8.8.8.8", "10.77.0.9", "down-v4"));
  session->inject(ipPacket("8.8.8.8", "10.77.0.10", "down-other-host"));
  // 1401 bytes: one more than the device's MTU.
  session->inject(ipPacket("8.8.8.8", "10.77.0.9", "down-big", 1401 - 20 - 8));
  session->inject(ipPacket("8.8.8.8", "10.77.0.9", "down-after-big"));
  loop.settle();
  EXPECT_EQ(drain(*session), (std::vector<std::string>{"up-v4", "up-v6"}));
  EXPECT_EQ(drain(*device), (std::vector<std::string>{"down-v4", "down-after-big"}));
  EXPECT_FALSE(*result);

  (void)session->Close();  // the session's read fails: that ends the bridge
  ASSERT_TRUE(loop.until([&] { return result->has_value(); }));
  EXPECT_TRUE(is((*result)->error(), marlevo::errs::closed()));
  EXPECT_TRUE(device->isClosed());
}

TEST_F(BridgeFixture, WithoutAssignedAddressesEveryParsedPacketPasses) {
  auto result = loop.spawn(Bridge(ctx, device, session, {}));
  device->inject(ipPacket("192.0.2.1", "8.8.8.8", "any-source"));
  session->inject(ipPacket("8.8.8.8", "198.51.100.7", "any-destination"));
  loop.settle();
  EXPECT_EQ(drain(*session), (std::vector<std::string>{"any-source"}));
  EXPECT_EQ(drain(*device), (std::vector<std::string>{"any-destination"}));
  ctx.cancel();
  ASSERT_TRUE(loop.until([&] { return result->has_value(); }));
  EXPECT_EQ((*result)->error().text(), "context canceled");
  EXPECT_TRUE(device->isClosed());
  EXPECT_TRUE(session->isClosed());
}

TEST_F(BridgeFixture, RefusesAnUnacceptableAddressAndClosesBoth) {
  auto result = loop.spawn(Bridge(ctx, device, session, {ip("10.77.0.9"), ip("127.0.0.1")}));
  loop.settle();
  ASSERT_TRUE(*result);
  EXPECT_EQ((*result)->error().text(), "invalid client tunnel address \"127.0.0.1\"");
  EXPECT_TRUE(device->isClosed());
  EXPECT_TRUE(session->isClosed());
}

}  // namespace
}  // namespace marlevo::netdev
