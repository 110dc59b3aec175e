#include "netdev/alarm.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace marlevo::netdev::detail {

namespace {

asio::awaitable<void> ring(Clock& clock, Clock::Duration after, Context armed, Context target, Error cause) {
  auto slept = co_await clock.sleep(armed, after);
  if (slept && !armed.done()) target.cancel(std::move(cause));
}

}  // namespace

Alarm::Alarm(asio::any_io_executor executor, Clock& clock, Clock::Duration after, Context target, Error cause)
    : armed_(target.child()), state_(std::make_shared<State>()) {
  asio::co_spawn(executor, ring(clock, after, armed_, std::move(target), std::move(cause)),
                 [state = state_](std::exception_ptr) {
                   {
                     std::lock_guard lock(state->mu);
                     state->finished = true;
                   }
                   state->ended.notify();
                 });
}

asio::awaitable<void> Alarm::join() {
  for (;;) {
    {
      std::lock_guard lock(state_->mu);
      if (state_->finished) co_return;
    }
    co_await state_->ended.wait();
  }
}

}  // namespace marlevo::netdev::detail
