#include "core/task_group.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>

namespace marlevo {

void TaskGroup::spawn(asio::any_io_executor ex, asio::awaitable<void> task) {
  {
    std::lock_guard lock(s_->mu);
    ++s_->running;
  }
  asio::co_spawn(ex, std::move(task), [s = s_](std::exception_ptr) {
    {
      std::lock_guard lock(s->mu);
      --s->running;
    }
    s->idle.notify();
  });
}

asio::awaitable<void> TaskGroup::join() {
  auto s = s_;
  for (;;) {
    {
      std::lock_guard lock(s->mu);
      if (s->running == 0) co_return;
    }
    co_await s->idle.wait();
  }
}

}  // namespace marlevo
