// Context: cancellation with a cause, deadlines, children and typed values, and
// the bridge that lets any Asio operation end when its context ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <typeindex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "core/error.hpp"

namespace marlevo {

namespace asio = boost::asio;

namespace errs {
// Go-compatible texts: callers and peers see these.
const Error& canceled();          // "context canceled"
const Error& deadlineExceeded();  // "context deadline exceeded"
}  // namespace errs

class Context;

// Keeps a done-callback registered; dropping it unregisters.
class Registration {
 public:
  Registration() = default;
  Registration(Registration&&) noexcept;
  Registration& operator=(Registration&&) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration();
  void reset();

 private:
  friend class Context;
  struct Impl;
  std::weak_ptr<void> state_;
  std::uint64_t id_ = 0;
};

class Context {
 public:
  using SystemTime = std::chrono::system_clock::time_point;

  // The root: never cancelled by itself.
  static Context background();

  // A child that ends with this context and can be cancelled on its own.
  Context child() const;
  // A child that ends by itself at `deadline` with errs::deadlineExceeded().
  Context withDeadline(std::chrono::steady_clock::time_point deadline) const;
  Context withTimeout(std::chrono::steady_clock::duration timeout) const;
  // A child that carries `value`, found by value<T>() here and in descendants.
  template <class T>
  Context withValue(T value) const {
    return withValueImpl(std::type_index(typeid(T)), std::make_shared<const T>(std::move(value)));
  }

  // Ends this context and all its children. The first call wins; `cause`
  // defaults to errs::canceled().
  void cancel(Error cause = {}) const;

  bool done() const;
  // errs::canceled() or errs::deadlineExceeded() once done, else null.
  Error err() const;
  // The cause given to cancel (or err() when none was given), else null.
  Error cause() const;
  std::optional<std::chrono::steady_clock::time_point> deadline() const;

  template <class T>
  const T* value() const {
    return static_cast<const T*>(valueImpl(std::type_index(typeid(T))));
  }

  // Runs `fn` once when the context ends: at once (on this thread) if it
  // already has, else on the cancelling thread. It must not block.
  [[nodiscard]] Registration onDone(std::function<void()> fn) const;

 private:
  friend class Registration;
  struct State;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  Context withValueImpl(std::type_index key, std::shared_ptr<const void> value) const;
  const void* valueImpl(std::type_index key) const;
  std::shared_ptr<State> state_;
};

// Binds Asio operations to a context: when the context ends, a terminal
// cancellation is emitted on `executor`, the executor the operation runs on.
//
//   CancelScope scope(ctx, co_await asio::this_coro::executor);
//   auto [ec, n] = co_await sock.async_read_some(buf, scope.token());
class CancelScope {
 public:
  CancelScope(const Context& ctx, asio::any_io_executor executor);
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;
  ~CancelScope();

  asio::cancellation_slot slot();
  template <class Token>
  auto bind(Token&& token) {
    return asio::bind_cancellation_slot(slot(), std::forward<Token>(token));
  }
  // as_tuple(use_awaitable) bound to the context.
  auto token();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  Registration reg_;
};

// Coroutines take their Context by value: a spawned coroutine must not hold
// a reference to a caller's temporary.
// Waits `d` or until the context ends; returns ctx.err() in that case.
asio::awaitable<Status> sleepFor(Context ctx, std::chrono::steady_clock::duration d);
// Waits until the context ends.
asio::awaitable<void> waitDone(Context ctx);

}  // namespace marlevo

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace marlevo {
inline auto CancelScope::token() { return bind(asio::as_tuple(asio::use_awaitable)); }
}  // namespace marlevo
