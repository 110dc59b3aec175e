// Bounded queues between tasks. Two ways in, deliberately distinct:
// offer() never waits and drops when full; push() waits until the item fits or
// the context ends. Safe across threads and event loops.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "core/context.hpp"

namespace marlevo {

namespace errs {
// A queue closed by its owner.
const Error& queueClosed();
}  // namespace errs

template <class T>
class Queue {
 public:
  Queue(asio::any_io_executor executor, std::size_t capacity)
      : channel_(executor, capacity), closing_(Context::background().child()) {}

  // Offers once without waiting; false when full or closed.
  bool offer(T item) {
    if (closed_.load(std::memory_order_acquire)) return false;
    return channel_.try_send(boost::system::error_code{}, std::move(item));
  }

  // Waits until the item fits, the queue closes or the context ends.
  asio::awaitable<Status> push(Context ctx, T item) {
    if (closed_.load(std::memory_order_acquire)) co_return fail(errs::queueClosed());
    // try_send moves the item only when it takes it.
    if (channel_.try_send(boost::system::error_code{}, std::move(item))) co_return Status{};
    if (ctx.done()) co_return fail(ctx.err());
    // The wait ends with ctx or with close().
    Context wait = ctx.child();
    Registration onClose = closing_.onDone([wait] { wait.cancel(errs::queueClosed()); });
    CancelScope scope(wait, co_await asio::this_coro::executor);
    auto [ec] = co_await channel_.async_send(boost::system::error_code{}, std::move(item), scope.token());
    if (!ec) co_return Status{};
    if (ctx.done()) co_return fail(ctx.err());
    co_return fail(errs::queueClosed());
  }

  // Takes one item without waiting, if there is one.
  std::optional<T> tryPop() {
    std::optional<T> out;
    if (closed_.load(std::memory_order_acquire)) return out;
    channel_.try_receive([&](boost::system::error_code ec, T item) {
      if (!ec) out.emplace(std::move(item));
    });
    return out;
  }

  // Waits for an item, the queue's closing or the context's end.
  asio::awaitable<Result<T>> pop(Context ctx) {
    if (closed_.load(std::memory_order_acquire)) co_return fail(errs::queueClosed());
    if (auto item = tryPop()) co_return std::move(*item);
    if (ctx.done()) co_return fail(ctx.err());
    // The wait ends with ctx or with close().
    Context wait = ctx.child();
    Registration onClose = closing_.onDone([wait] { wait.cancel(errs::queueClosed()); });
    CancelScope scope(wait, co_await asio::this_coro::executor);
    auto [ec, item] = co_await channel_.async_receive(scope.token());
    if (!ec) co_return std::move(item);
    if (ctx.done()) co_return fail(ctx.err());
    co_return fail(errs::queueClosed());
  }

  // Ends every pending and later wait; items still buffered are discarded.
  //
  // The channel itself is never closed: Asio 1.81's close() leaves pending
  // senders waiting, and cancelling one of them afterwards treats it as a
  // receiver. Pending waits end through their own cancellation instead.
  void close() {
    closed_.store(true, std::memory_order_release);
    closing_.cancel(errs::queueClosed());
  }
  bool isOpen() const { return !closed_.load(std::memory_order_acquire); }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code, T)> channel_;
  std::atomic<bool> closed_{false};
  Context closing_;
};

}  // namespace marlevo
