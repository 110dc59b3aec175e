// A wake-up for coroutines of one event loop: waiters re-check their own
// condition after every notify, so a spurious wake is harmless and none is
// lost (notify and the check run on the same loop).
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/context.hpp"

namespace marlevo::quic {

class Signal {
 public:
  explicit Signal(asio::any_io_executor ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  void notify() { timer_.cancel(); }
  // Returns after the next notify, for a waiter that nothing else ends
  // (it re-checks its own state, which includes the connection's end).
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

}  // namespace marlevo::quic
