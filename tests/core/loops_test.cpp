// The loop runner every thread of the program uses, and the device's loop
// thread. Both must take work from other threads whether they are polling
// or asleep, fire timers while polling, and end when stopped or out of work.
#include "core/loops.hpp"

#include <atomic>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

namespace marlevo {
namespace {

using namespace std::chrono_literals;

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5000ms) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

TEST(RunLoop, ReturnsOnceTheLoopRunsOutOfWork) {
  asio::io_context io;
  int ran = 0;
  asio::post(io, [&] {
    ++ran;
    asio::post(io, [&] { ++ran; });
  });
  runLoop(io);
  EXPECT_EQ(ran, 2);
}

TEST(RunLoop, TakesWorkFromAnotherThreadWhilePollingAndAsleepAndEndsWhenStopped) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::atomic<int> ran{0};
  std::thread loop([&] { runLoop(io); });
  // Posts inside the polling window and long after it, when the loop sleeps.
  constexpr int kPosts = 60;
  for (int i = 0; i < kPosts; ++i) {
    asio::post(io, [&] { ++ran; });
    std::this_thread::sleep_for(i % 2 ? 10us : kBusyPoll * 20);
  }
  EXPECT_TRUE(eventually([&] { return ran.load() == kPosts; })) << ran.load() << " of " << kPosts;
  io.stop();
  loop.join();
}

TEST(RunLoop, FiresTimersWhilePolling) {
  asio::io_context io;
  asio::steady_timer timer(io);
  int fired = 0;
  std::function<void()> arm = [&] {
    timer.expires_after(1ms);
    timer.async_wait([&](boost::system::error_code ec) {
      if (!ec && ++fired < 20) arm();
    });
  };
  arm();
  auto started = std::chrono::steady_clock::now();
  runLoop(io);
  EXPECT_EQ(fired, 20);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST(LoopThread, RunsWorkFromOtherThreadsAndJoinsWhenDestroyed) {
  std::atomic<int> ran{0};
  std::thread::id where;
  {
    LoopThread t;
    for (int i = 0; i < 100; ++i) {
      asio::post(t.executor(), [&] {
        where = std::this_thread::get_id();
        ++ran;
      });
    }
    EXPECT_TRUE(eventually([&] { return ran.load() == 100; }));
  }
  EXPECT_NE(where, std::this_thread::get_id());
}

}  // namespace
}  // namespace marlevo
