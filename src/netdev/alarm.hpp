// A one-shot timer on the injectable clock that ends a context: after its
// duration it cancels `target` with `cause`, unless disarmed first. Waits
// that run under `target` (or a child of it) thereby end when it fires, and
// the cause tells the timer apart from other reasons.
#pragma once

#include <memory>

#include "core/clock.hpp"
#include "core/signal.hpp"

namespace marlevo::netdev::detail {

class Alarm {
 public:
  Alarm(asio::any_io_executor executor, Clock& clock, Clock::Duration after, Context target, Error cause);
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;
  ~Alarm() { disarm(); }

  void disarm() { armed_.cancel(); }
  // Waits until the timer task has ended (fired or disarmed); call after
  // disarm() before the clock may go away.
  asio::awaitable<void> join();

 private:
  struct State {
    Signal ended;
    bool finished = false;
    std::mutex mu;
  };
  Context armed_;
  std::shared_ptr<State> state_;
};

}  // namespace marlevo::netdev::detail
