// A bounded FIFO between tasks, safe across threads and event loops: the
// queues of the data path (the router's per-session queues, the client's
// hand-offs) and of the supervisors.
//
// "Offer without waiting, drop when full" and "wait until it fits or stop"
// are two distinct operations. The plain waits take no Context: they end
// when the item fits (or arrives) or when the owner closes the channel,
// which is how the packet pumps stop their tasks; that keeps the per-packet
// path free of allocations: items live in a fixed ring, and only a task that
// actually has to park costs one posted resumption. The Context overloads
// serve callers whose waits must also end with a context.
//
// At most one task waits to push, one for room and one to pop at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/parked.hpp"

namespace marlevo {

namespace errs {
// "queue closed": a wait that the channel's closing ended.
const Error& queueClosed();
}  // namespace errs

// A bounded FIFO. offer() never waits; push() waits for room; close() ends
// every wait at once and refuses later offers, pushes and pops. tryPop()
// still drains what was stored before; the rest goes with the channel.
template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : s_(std::make_shared<State>(capacity)) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  std::size_t capacity() const { return s_->ring.size(); }
  std::size_t size() const {
    std::lock_guard lock(s_->mu);
    return s_->count;
  }
  bool closed() const {
    std::lock_guard lock(s_->mu);
    return s_->closed;
  }

  // Stores the item without waiting. On false (full or closed) `item` is left
  // untouched, so the caller still owns it.
  bool offer(T&& item) {
    std::lock_guard lock(s_->mu);
    return s_->tryStore(item);
  }

  // Waits for room; false when the channel is closed (the item is dropped).
  asio::awaitable<bool> push(T item) {
    State& s = *s_;
    for (;;) {
      {
        std::lock_guard lock(s.mu);
        if (s.closed) co_return false;
        if (s.tryStore(item)) co_return true;
      }
      auto room = [&] { return s.closed || s.count < s.ring.size(); };
      co_await parkUntil(s.mu, s.producer, room);
    }
  }

  // Waits for room, the channel's closing (errs::queueClosed) or the end of
  // `ctx` (its error).
  asio::awaitable<Status> push(Context ctx, T item) {
    State& s = *s_;
    std::optional<Registration> reg;
    for (;;) {
      {
        std::lock_guard lock(s.mu);
        if (s.closed) co_return fail(errs::queueClosed());
        if (s.tryStore(item)) co_return Status{};
      }
      if (!reg) reg = wakeOnDone(ctx, &State::producer);
      if (ctx.done()) co_return fail(ctx.err());
      auto room = [&] { return s.closed || s.count < s.ring.size() || ctx.done(); };
      co_await parkUntil(s.mu, s.producer, room);
    }
  }

  // Waits until at least `free` slots (capped at the capacity) are empty;
  // false once the channel is closed. The consumer wakes the waiter only
  // when that much room is there, so a producer on another thread that
  // waits for room for a burst costs one wake per burst, not per item.
  // One task at a time may wait here, besides one in push.
  asio::awaitable<bool> waitRoom(std::size_t free) {
    State& s = *s_;
    for (;;) {
      {
        std::lock_guard lock(s.mu);
        if (s.closed) co_return false;
        s.want = std::min(std::max<std::size_t>(free, 1), s.ring.size());
        if (s.ring.size() - s.count >= s.want) co_return true;
      }
      auto room = [&] { return s.closed || s.ring.size() - s.count >= s.want; };
      co_await parkUntil(s.mu, s.roomWaiter, room);
    }
  }

  std::optional<T> tryPop() {
    std::lock_guard lock(s_->mu);
    return s_->tryTake();
  }

  // Batches: one lock and at most one wake-up for many items.

  // Stores items from the front of `items` while there is room, without
  // waiting; returns how many it took (those are moved from).
  std::size_t offerSome(std::span<T> items) {
    std::lock_guard lock(s_->mu);
    std::size_t n = 0;
    while (n < items.size() && s_->tryStore(items[n])) ++n;
    return n;
  }

  // Stores every item of `items` in order, waiting for room as needed;
  // false once the channel is closed (the rest are dropped).
  asio::awaitable<bool> pushAll(std::span<T> items) {
    State& s = *s_;
    std::size_t done = 0;
    for (;;) {
      {
        std::lock_guard lock(s.mu);
        if (s.closed) co_return false;
        while (done < items.size() && s.tryStore(items[done])) ++done;
        if (done == items.size()) co_return true;
      }
      auto room = [&] { return s.closed || s.count < s.ring.size(); };
      co_await parkUntil(s.mu, s.producer, room);
    }
  }

  // Moves up to `max` stored items to the end of `out` without waiting;
  // returns how many.
  std::size_t tryPopSome(std::vector<T>& out, std::size_t max) {
    std::lock_guard lock(s_->mu);
    return s_->takeSome(out, max);
  }

  // Waits for an item, then moves up to `max` to the end of `out`; false
  // once the channel is closed.
  asio::awaitable<bool> popSome(std::vector<T>& out, std::size_t max) {
    State& s = *s_;
    for (;;) {
      {
        std::lock_guard lock(s.mu);
        if (s.closed) co_return false;
        if (s.takeSome(out, max) > 0) co_return true;
      }
      auto item = [&] { return s.closed || s.count > 0; };
      co_await parkUntil(s.mu, s.consumer, item);
    }
  }

  // Waits for an item; nullopt once the channel is closed.
  asio::awaitable<std::optional<T>> pop() {
    State& s = *s_;
    for (;;) {
      {
        std::lock_guard lock(s.mu);
        if (s.closed) co_return std::nullopt;
        if (auto item = s.tryTake()) co_return item;
      }
      auto item = [&] { return s.closed || s.count > 0; };
      co_await parkUntil(s.mu, s.consumer, item);
    }
  }

  // Waits for an item, the channel's closing (errs::queueClosed) or the end
  // of `ctx` (its error).
  asio::awaitable<Result<T>> pop(Context ctx) {
    State& s = *s_;
    std::optional<Registration> reg;
    for (;;) {
      {
        std::lock_guard lock(s.mu);
        if (s.closed) co_return fail(errs::queueClosed());
        if (auto item = s.tryTake()) co_return std::move(*item);
      }
      if (!reg) reg = wakeOnDone(ctx, &State::consumer);
      if (ctx.done()) co_return fail(ctx.err());
      auto item = [&] { return s.closed || s.count > 0 || ctx.done(); };
      co_await parkUntil(s.mu, s.consumer, item);
    }
  }

  void close() {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
    s_->producer.resume();
    s_->roomWaiter.resume();
    s_->consumer.resume();
  }

 private:
  struct State {
    explicit State(std::size_t capacity) : ring(capacity < 1 ? 1 : capacity) {}

    bool tryStore(T& item) {
      if (closed || count == ring.size()) return false;
      ring[(head + count) % ring.size()] = std::move(item);
      ++count;
      consumer.resume();
      return true;
    }
    std::size_t takeSome(std::vector<T>& out, std::size_t max) {
      std::size_t n = 0;
      for (; n < max && count > 0; ++n) {
        out.push_back(std::move(ring[head]));
        ring[head] = T();
        head = (head + 1) % ring.size();
        --count;
      }
      if (n > 0) {
        producer.resume();
        if (ring.size() - count >= want) roomWaiter.resume();
      }
      return n;
    }
    std::optional<T> tryTake() {
      if (count == 0) return std::nullopt;
      std::optional<T> out(std::move(ring[head]));
      ring[head] = T();
      head = (head + 1) % ring.size();
      --count;
      producer.resume();
      if (ring.size() - count >= want) roomWaiter.resume();
      return out;
    }

    mutable std::mutex mu;
    std::vector<T> ring;
    std::size_t head = 0;
    std::size_t count = 0;
    bool closed = false;
    std::size_t want = 1;  // free slots roomWaiter waits for
    Parked producer;
    Parked roomWaiter;
    Parked consumer;
  };

  // Resumes whoever waits in `slot` when ctx ends; the waiter re-checks.
  Registration wakeOnDone(const Context& ctx, Parked State::*slot) {
    return ctx.onDone([weak = std::weak_ptr<State>(s_), slot] {
      if (auto s = weak.lock()) {
        std::lock_guard lock(s->mu);
        ((*s).*slot).resume();
      }
    });
  }

  std::shared_ptr<State> s_;
};

}  // namespace marlevo
