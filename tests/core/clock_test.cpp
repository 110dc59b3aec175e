#include "core/clock.hpp"

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include "core/async.hpp"

namespace marlevo {
namespace {

using namespace std::chrono_literals;
using testing::runCo;
using testing::runUntil;

class FakeClockTest : public ::testing::Test {
 protected:
  // Starts a sleep; the returned slot fills when it ends.
  std::shared_ptr<std::optional<Status>> sleep(Context c, Clock::Duration d) {
    auto out = std::make_shared<std::optional<Status>>();
    // sleep() keeps a reference to its context: the frame here owns it.
    auto owned = [](Clock& clk, Context c, Clock::Duration d) -> asio::awaitable<Status> {
      co_return co_await clk.sleep(c, d);
    };
    asio::co_spawn(io, owned(clock, c, d), [out](std::exception_ptr, Status s) { out->emplace(std::move(s)); });
    return out;
  }
  void settle() {
    io.restart();
    io.poll();
  }
  asio::io_context io;
  FakeClock clock;
  Context ctx = Context::background().child();
};

TEST_F(FakeClockTest, SleepersWakeWhenAdvancePassesTheirDeadline) {
  const auto t0 = clock.now();
  const auto m0 = clock.monotonic();
  auto s1 = sleep(ctx, 1s);
  auto s3 = sleep(ctx, 3s);
  settle();
  EXPECT_EQ(clock.sleepers(), 2u);

  clock.advance(999ms);
  settle();
  EXPECT_FALSE(s1->has_value());
  EXPECT_EQ(clock.sleepers(), 2u);

  clock.advance(1ms);  // exactly at the deadline
  settle();
  ASSERT_TRUE(s1->has_value());
  EXPECT_TRUE(**s1);
  EXPECT_FALSE(s3->has_value());
  EXPECT_EQ(clock.sleepers(), 1u);

  clock.advance(5s);  // past it
  settle();
  ASSERT_TRUE(s3->has_value());
  EXPECT_TRUE(**s3);
  EXPECT_EQ(clock.sleepers(), 0u);
  EXPECT_EQ(clock.now() - t0, 6s);
  EXPECT_EQ(clock.monotonic() - m0, 6s);
}

TEST_F(FakeClockTest, SleepEndsWithTheContextAndZeroDoesNotWait) {
  Context c = ctx.child();
  auto s = sleep(c, 1h);
  settle();
  ASSERT_EQ(clock.sleepers(), 1u);
  c.cancel(Error::make("stop"));
  settle();
  ASSERT_TRUE(s->has_value());
  ASSERT_FALSE(**s);
  EXPECT_EQ((*s)->error(), errs::canceled());
  EXPECT_EQ(clock.sleepers(), 0u);

  auto zero = sleep(ctx, 0s);
  settle();
  ASSERT_TRUE(zero->has_value());
  EXPECT_TRUE(**zero);
  auto done = sleep(c, 1s);
  settle();
  ASSERT_TRUE(done->has_value());
  EXPECT_FALSE(**done);
}

// Tests drive the loop on one thread and advance from another.
TEST_F(FakeClockTest, AdvanceFromAnotherThread) {
  auto s = sleep(ctx, 10s);
  settle();
  std::thread t([&] {
    while (clock.sleepers() == 0) std::this_thread::sleep_for(1ms);
    clock.advance(10s);
  });
  ASSERT_TRUE(runUntil(io, [&] { return s->has_value(); }, 2s));
  t.join();
  EXPECT_TRUE(**s);
}

TEST(SystemClock, SleepsOnRealTime) {
  asio::io_context io;
  Context ctx = Context::background().child();
  Clock& c = systemClock();
  auto start = c.monotonic();
  auto r = runCo(io, c.sleep(ctx, 20ms));
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_GE(c.monotonic() - start, 20ms);
  auto wall = c.now() - std::chrono::system_clock::now();
  EXPECT_LT(std::chrono::abs(wall), 1s);
}

}  // namespace
}  // namespace marlevo
