// Waits for a set of spawned tasks, so that nothing outlives its owner.
#pragma once

#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/signal.hpp"

namespace marlevo {

class TaskGroup {
 public:
  // Runs `task` on `ex`; an exception it throws ends it like a return.
  void spawn(asio::any_io_executor ex, asio::awaitable<void> task);
  // Returns once every task spawned so far has ended. One task joins at a
  // time.
  asio::awaitable<void> join();

 private:
  // Shared with the completion handlers, which may still be finishing when
  // join() has returned on another thread.
  struct State {
    std::mutex mu;
    int running = 0;
    Signal idle;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace marlevo
