// One coroutine parked until another thread or loop resumes it. The owner's
// mutex guards the slot; resume() posts the continuation to the coroutine's
// own executor, never inline, so the resumer may hold its lock. The waiting
// primitives of the data path (channels, HTTP/2 streams) are built on it.
#pragma once

#include <cassert>
#include <mutex>
#include <optional>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/context.hpp"

namespace marlevo {

class Parked {
 public:
  using Handler = asio::async_result<asio::use_awaitable_t<>, void()>::handler_type;

  bool waiting() const { return handler_.has_value(); }
  void park(Handler h) {
    assert(!handler_ && "one waiter at a time");
    handler_.emplace(std::move(h));
  }
  void resume() {
    if (!handler_) return;
    Handler h = std::move(*handler_);
    handler_.reset();
    asio::post(std::move(h));
  }

 private:
  std::optional<Handler> handler_;
};

// Suspends until `slot` is resumed. `ready` is checked under `mu` first, so a
// wake-up that came between the caller's last check and the park is not lost.
template <class Ready>
asio::awaitable<void> parkUntil(std::mutex& mu, Parked& slot, Ready ready) {
  auto initiate = [&](Parked::Handler h) {
    std::unique_lock lock(mu);
    if (ready()) {
      lock.unlock();
      asio::post(std::move(h));
      return;
    }
    slot.park(std::move(h));
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiate, asio::use_awaitable);
}

}  // namespace marlevo
