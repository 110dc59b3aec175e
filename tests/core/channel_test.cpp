#include "core/channel.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "core/async.hpp"

namespace marlevo {
namespace {

using namespace std::chrono_literals;
using testing::runCo;
using testing::runUntil;

// Strings, so that an item moved from by mistake shows up as empty.
using Packets = Channel<std::string>;

class ChannelTest : public ::testing::Test {
 protected:
  // Starts `aw` and returns a flag plus the result slot it fills.
  template <class T>
  std::shared_ptr<std::optional<T>> start(asio::awaitable<T> aw) {
    auto out = std::make_shared<std::optional<T>>();
    asio::co_spawn(io, std::move(aw), [out](std::exception_ptr e, T v) {
      if (!e) out->emplace(std::move(v));
    });
    return out;
  }
  // Runs what is ready now, without waiting for timers.
  void settle() {
    io.restart();
    io.poll();
  }
  asio::io_context io;
  Context ctx = Context::background().child();
};

// A producer thread that never waits against a consumer task on another
// loop that parks whenever the channel runs dry: nothing may be lost or
// reordered, whatever the interleaving of parking and storing.
TEST(Channel, CrossThreadHandOffLosesNoWakeUp) {
  constexpr int kItems = 200000;
  Channel<int> ch(8);
  asio::io_context io;
  std::vector<int> got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto v = co_await ch.pop();
      if (!v) co_return;
      got.push_back(*v);
    }
  }, asio::detached);
  std::thread consumer([&] { io.run(); });
  for (int i = 0; i < kItems; ++i) {
    int v = i;
    while (!ch.offer(std::move(v))) std::this_thread::yield();
  }
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (ch.size() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);
  ch.close();
  consumer.join();
  ASSERT_EQ(got.size(), std::size_t(kItems));
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(got[std::size_t(i)], i);
}

// A producer waiting for room for a burst is woken once, when that much
// room is there, and a close ends its wait.
TEST_F(ChannelTest, WaitRoomWakesOnceTheRoomIsThere) {
  Channel<int> ch(8);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(ch.offer(int(i)));
  auto ready = start(ch.waitRoom(3));
  settle();
  ASSERT_FALSE(ready->has_value());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(ch.tryPop());
    settle();
    EXPECT_FALSE(ready->has_value()) << "woken with " << i + 1 << " free slots";
  }
  ASSERT_TRUE(ch.tryPop());
  settle();
  ASSERT_TRUE(ready->has_value());
  EXPECT_TRUE(**ready);

  // More room than the channel has means all of it; a push waiting beside
  // it is served as before.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ch.offer(int(i)));
  auto all = start(ch.waitRoom(100));
  auto pushed = start(ch.push(99));
  settle();
  ASSERT_FALSE(all->has_value());
  ASSERT_FALSE(pushed->has_value());
  ASSERT_TRUE(ch.tryPop());
  settle();
  ASSERT_TRUE(pushed->has_value());
  EXPECT_TRUE(**pushed);
  while (ch.size() > 0) {
    EXPECT_FALSE(all->has_value()) << ch.size() << " items left";
    ASSERT_TRUE(ch.tryPop());
    settle();
  }
  ASSERT_TRUE(all->has_value());
  EXPECT_TRUE(**all);

  for (int i = 0; i < 8; ++i) ASSERT_TRUE(ch.offer(int(i)));
  auto closed = start(ch.waitRoom(1));
  settle();
  ch.close();
  settle();
  ASSERT_TRUE(closed->has_value());
  EXPECT_FALSE(**closed);
}

TEST_F(ChannelTest, OfferDropsWhenFull) {
  Packets q(2);
  EXPECT_TRUE(q.offer("a"));
  EXPECT_TRUE(q.offer("b"));
  EXPECT_FALSE(q.offer("c"));
  EXPECT_EQ(q.tryPop(), "a");
  EXPECT_TRUE(q.offer("d"));
  EXPECT_EQ(q.tryPop(), "b");
  EXPECT_EQ(q.tryPop(), "d");
  EXPECT_EQ(q.tryPop(), std::nullopt);
}

TEST_F(ChannelTest, PushWaitsUntilItFitsAndDeliversTheItemWhole) {
  Packets q(1);
  ASSERT_TRUE(q.offer("first"));
  auto pushed = start(q.push(ctx, std::string(1500, 'p')));
  settle();
  EXPECT_FALSE(pushed->has_value());  // still waiting for room
  EXPECT_EQ(q.tryPop(), "first");
  ASSERT_TRUE(runUntil(io, [&] { return pushed->has_value(); }));
  EXPECT_TRUE(**pushed);
  EXPECT_EQ(q.tryPop(), std::string(1500, 'p'));

  // With room, push does not wait at all.
  auto quick = start(q.push(ctx, "now"));
  settle();
  ASSERT_TRUE(quick->has_value());
  EXPECT_EQ(q.tryPop(), "now");
}

TEST_F(ChannelTest, PushEndsWithTheContext) {
  Packets q(1);
  ASSERT_TRUE(q.offer("x"));
  Context c = ctx.withTimeout(30ms);
  auto r = runCo(io, q.push(c, "y"));
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error(), errs::deadlineExceeded());
  EXPECT_EQ(q.tryPop(), "x");
  EXPECT_EQ(q.tryPop(), std::nullopt);  // the refused item is not in the queue
  // Already done and full: fails at once.
  Context done = ctx.child();
  done.cancel();
  ASSERT_TRUE(q.offer("z"));
  auto r2 = runCo(io, q.push(done, "w"), 1s);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->error(), errs::canceled());
}

TEST_F(ChannelTest, PopWaitsForAnItemOrTheContext) {
  Packets q(4);
  auto popped = start(q.pop(ctx));
  settle();
  EXPECT_FALSE(popped->has_value());
  ASSERT_TRUE(q.offer("pkt"));
  ASSERT_TRUE(runUntil(io, [&] { return popped->has_value(); }));
  ASSERT_TRUE(**popped);
  EXPECT_EQ(***popped, "pkt");

  Context c = ctx.child();
  auto waiting = start(q.pop(c));
  settle();
  c.cancel(Error::make("session over"));
  ASSERT_TRUE(runUntil(io, [&] { return waiting->has_value(); }));
  ASSERT_FALSE(**waiting);
  EXPECT_EQ((*waiting)->error(), errs::canceled());
}

TEST_F(ChannelTest, CloseEndsPendingAndLaterWaits) {
  Packets q(1);
  Packets full(1);
  ASSERT_TRUE(full.offer("stuck"));
  auto pop = start(q.pop(ctx));
  auto push = start(full.push(ctx, "blocked"));
  settle();
  ASSERT_FALSE(pop->has_value());
  ASSERT_FALSE(push->has_value());

  q.close();
  full.close();
  ASSERT_TRUE(runUntil(io, [&] { return pop->has_value() && push->has_value(); }, 2s));
  EXPECT_EQ((*pop)->error(), errs::queueClosed());
  EXPECT_EQ((*pop)->error().text(), "queue closed");
  EXPECT_EQ((*push)->error(), errs::queueClosed());

  EXPECT_TRUE(full.closed());
  EXPECT_FALSE(full.offer("late"));
  EXPECT_EQ(full.tryPop(), "stuck");  // what was stored before still drains
  EXPECT_EQ(full.tryPop(), std::nullopt);
  auto laterPush = runCo(io, full.push(ctx, "later"), 1s);
  ASSERT_TRUE(laterPush);
  EXPECT_EQ(laterPush->error(), errs::queueClosed());
  auto laterPop = runCo(io, q.pop(ctx), 1s);
  ASSERT_TRUE(laterPop);
  EXPECT_EQ(laterPop->error(), errs::queueClosed());
}

// The context of a push still waiting when the queue closes may end
// afterwards; that must neither crash nor hang.
TEST_F(ChannelTest, CancelAfterCloseOfAPendingPush) {
  Packets q(1);
  ASSERT_TRUE(q.offer("stuck"));
  Context c = ctx.child();
  auto push = start(q.push(c, "blocked"));
  settle();
  q.close();
  c.cancel();
  ASSERT_TRUE(runUntil(io, [&] { return push->has_value(); }, 2s));
  EXPECT_FALSE(**push);
}

TEST_F(ChannelTest, ProducerThreadsAndOneConsumer) {
  Packets q(16);
  constexpr int kPerThread = 200;
  std::vector<std::thread> producers;
  std::atomic<int> dropped{0};
  for (int t = 0; t < 3; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        if (!q.offer(std::to_string(t) + ":" + std::to_string(i))) ++dropped;
      }
    });
  }
  int got = 0;
  std::map<int, int> last;  // per producer, order is kept
  bool ordered = true;
  auto consumer = [&]() -> asio::awaitable<void> {
    while (got + dropped.load() < 3 * kPerThread) {
      auto item = co_await q.pop(ctx.withTimeout(20ms));
      if (!item) continue;
      auto colon = item->find(':');
      int t = std::stoi(item->substr(0, colon)), i = std::stoi(item->substr(colon + 1));
      if (last.contains(t) && last[t] >= i) ordered = false;
      last[t] = i;
      ++got;
    }
  };
  bool finished = runCo(io, consumer(), 10s);
  for (auto& p : producers) p.join();
  ASSERT_TRUE(finished);
  EXPECT_TRUE(ordered);
  EXPECT_EQ(got + dropped.load(), 3 * kPerThread);
  EXPECT_GT(got, 0);
}

}  // namespace
}  // namespace marlevo
