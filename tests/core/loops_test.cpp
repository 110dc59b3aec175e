// The device's loop thread: it runs work posted from other threads and
// joins when dropped.
#include "core/loops.hpp"

#include <atomic>
#include <thread>

#include <boost/asio/post.hpp>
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
