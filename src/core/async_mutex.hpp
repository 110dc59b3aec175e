// A mutex for coroutines: a task that finds it held is parked instead of
// blocking its thread, so it may be held across a suspension (a session
// write). Waiters are resumed in order, each on its own executor; unheld,
// lock() completes without suspending.
#pragma once

#include <deque>
#include <mutex>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/context.hpp"

namespace marlevo {

class AsyncMutex {
 public:
  asio::awaitable<void> lock() {
    if (tryLock()) co_return;
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](Handler h) {
          std::unique_lock g(mu_);
          if (!held_) {
            held_ = true;
            g.unlock();
            asio::post(std::move(h));
            return;
          }
          waiters_.push_back(std::move(h));
        },
        asio::use_awaitable);
  }

  bool tryLock() {
    std::lock_guard g(mu_);
    if (held_) return false;
    held_ = true;
    return true;
  }

  // Hands the mutex to the first parked task, if any: it stays held.
  void unlock() {
    std::unique_lock g(mu_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    Handler next = std::move(waiters_.front());
    waiters_.pop_front();
    g.unlock();
    asio::post(std::move(next));
  }

 private:
  using Handler = asio::async_result<asio::use_awaitable_t<>, void()>::handler_type;
  std::mutex mu_;
  bool held_ = false;
  std::deque<Handler> waiters_;
};

// Unlocks on scope exit; lock it with co_await first.
class AsyncLockGuard {
 public:
  explicit AsyncLockGuard(AsyncMutex& m) : m_(m) {}
  AsyncLockGuard(const AsyncLockGuard&) = delete;
  AsyncLockGuard& operator=(const AsyncLockGuard&) = delete;
  ~AsyncLockGuard() { m_.unlock(); }

 private:
  AsyncMutex& m_;
};

}  // namespace marlevo
