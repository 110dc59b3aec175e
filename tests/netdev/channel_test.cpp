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

}  // namespace
}  // namespace marlevo::netdev
