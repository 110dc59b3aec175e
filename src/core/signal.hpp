// A wake-up with room for one pending signal, safe across threads and event
// loops: any number of notify() calls between two waits collapse into one,
// and one task waits at a time. The resumption is posted to the waiter's own
// executor, never run inline, so a notifier may hold its own lock.
#pragma once

#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/parked.hpp"

namespace marlevo {

class Signal {
 public:
  Signal() : s_(std::make_shared<State>()) {}
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  void notify() {
    std::lock_guard lock(s_->mu);
    if (s_->shut) return;
    s_->pending = true;
    s_->waiter.resume();
  }
  // Wakes the waiter for good: this and every later wait returns false.
  void shutdown() {
    std::lock_guard lock(s_->mu);
    s_->shut = true;
    s_->waiter.resume();
  }
  bool isShutdown() const {
    std::lock_guard lock(s_->mu);
    return s_->shut;
  }
  // True for a signal (consumed), false once shut down.
  asio::awaitable<bool> wait() {
    State& s = *s_;
    for (;;) {
      {
        std::lock_guard lock(s.mu);
        if (s.shut) co_return false;
        if (s.pending) {
          s.pending = false;
          co_return true;
        }
      }
      auto signalled = [&] { return s.pending || s.shut; };
      co_await parkUntil(s.mu, s.waiter, signalled);
    }
  }

 private:
  struct State {
    mutable std::mutex mu;
    bool pending = false;
    bool shut = false;
    Parked waiter;
  };
  std::shared_ptr<State> s_;
};

}  // namespace marlevo
