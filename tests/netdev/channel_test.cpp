#include "netdev/channel.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "support.hpp"

namespace marlevo::netdev {
namespace {

using namespace testing;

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
TEST(Channel, WaitRoomWakesOnceTheRoomIsThere) {
  Loop loop;
  Channel<int> ch(8);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(ch.offer(int(i)));
  auto ready = loop.spawn(ch.waitRoom(3));
  loop.settle();
  ASSERT_FALSE(ready->has_value());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(ch.tryPop());
    loop.settle();
    EXPECT_FALSE(ready->has_value()) << "woken with " << i + 1 << " free slots";
  }
  ASSERT_TRUE(ch.tryPop());
  loop.settle();
  ASSERT_TRUE(ready->has_value());
  EXPECT_TRUE(**ready);

  // More room than the channel has means all of it; a push waiting beside
  // it is served as before.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ch.offer(int(i)));
  auto all = loop.spawn(ch.waitRoom(100));
  auto pushed = loop.spawn(ch.push(99));
  loop.settle();
  ASSERT_FALSE(all->has_value());
  ASSERT_FALSE(pushed->has_value());
  ASSERT_TRUE(ch.tryPop());
  loop.settle();
  ASSERT_TRUE(pushed->has_value());
  EXPECT_TRUE(**pushed);
  while (ch.size() > 0) {
    EXPECT_FALSE(all->has_value()) << ch.size() << " items left";
    ASSERT_TRUE(ch.tryPop());
    loop.settle();
  }
  ASSERT_TRUE(all->has_value());
  EXPECT_TRUE(**all);

  for (int i = 0; i < 8; ++i) ASSERT_TRUE(ch.offer(int(i)));
  auto closed = loop.spawn(ch.waitRoom(1));
  loop.settle();
  ch.close();
  loop.settle();
  ASSERT_TRUE(closed->has_value());
  EXPECT_FALSE(**closed);
}

}  // namespace
}  // namespace marlevo::netdev
