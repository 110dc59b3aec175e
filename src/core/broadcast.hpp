// A wake-up for any number of coroutines of one event loop. Unlike Signal it
// keeps nothing: a notify() wakes whoever waits now and is gone. Waiters
// re-check their own condition after every wake-up, so a spurious wake is
// harmless and none is lost (notify and the check run on the same loop).
// Notifying costs one timer cancel and allocates nothing.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/context.hpp"

namespace marlevo {

class Broadcast {
 public:
  explicit Broadcast(asio::any_io_executor ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  void notify() { timer_.cancel(); }
  // Returns after the next notify, for a waiter that nothing else ends
  // (it re-checks its own state, which includes its owner's end).
  asio::awaitable<void> wait() {
    if (timer_.expiry() != asio::steady_timer::time_point::max()) timer_.expires_at(asio::steady_timer::time_point::max());
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // Returns after a notify, or ctx.err() once the context ends.
  asio::awaitable<Status> wait(Context ctx) {
    if (ctx.done()) co_return fail(ctx.err());
    if (timer_.expiry() != asio::steady_timer::time_point::max()) timer_.expires_at(asio::steady_timer::time_point::max());
    CancelScope scope(ctx, timer_.get_executor());
    co_await timer_.async_wait(scope.token());
    if (ctx.done()) co_return fail(ctx.err());
    co_return Status{};
  }

 private:
  asio::steady_timer timer_;
};

}  // namespace marlevo
