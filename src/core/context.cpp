#include "core/context.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace marlevo {

namespace errs {
const Error& canceled() {
  static const Error e = Error::make("context canceled");
  return e;
}
const Error& deadlineExceeded() {
  static const Error e = Error::make("context deadline exceeded");
  return e;
}
}  // namespace errs

struct Context::State {
  std::mutex mu;
  bool done = false;
  Error err;
  Error cause;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t nextID = 1;

  // Immutable after construction.
  std::shared_ptr<State> parent;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::type_index valueKey = std::type_index(typeid(void));
  std::shared_ptr<const void> value;

  Registration parentReg;
  std::shared_ptr<asio::steady_timer> timer;
  Registration timerReg;

  // The deadline timer belongs to the deadline loop's thread: release it there.
  ~State() {
    if (timer) {
      auto ex = timer->get_executor();
      asio::post(ex, [t = std::move(timer)] { t->cancel(); });
    }
  }

  void finish(Error e, Error c) {
    std::map<std::uint64_t, std::function<void()>> run;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      err = std::move(e);
      cause = c ? std::move(c) : err;
      run.swap(callbacks);
    }
    for (auto& [id, fn] : run) fn();
  }
};

namespace {

// Deadlines are timers on one small process-wide loop, so a context needs no
// executor of its own.
class DeadlineLoop {
 public:
  DeadlineLoop() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~DeadlineLoop() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

DeadlineLoop& deadlineLoop() {
  static DeadlineLoop loop;
  return loop;
}

}  // namespace

struct Registration::Impl {
  static void remove(const std::weak_ptr<void>& weak, std::uint64_t id) {
    auto s = std::static_pointer_cast<Context::State>(weak.lock());
    if (!s) return;
    std::lock_guard lock(s->mu);
    s->callbacks.erase(id);
  }
};

Registration::Registration(Registration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) { o.id_ = 0; }
Registration& Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}
Registration::~Registration() { reset(); }
void Registration::reset() {
  if (id_ != 0) Impl::remove(state_, id_);
  state_.reset();
  id_ = 0;
}

Context Context::background() { return Context(std::make_shared<State>()); }

Context Context::child() const {
  auto s = std::make_shared<State>();
  s->parent = state_;
  s->deadline = state_->deadline;
  std::weak_ptr<State> weak = s;
  s->parentReg = Context(state_).onDone([weak, parent = std::weak_ptr<State>(state_)] {
    auto c = weak.lock();
    auto p = parent.lock();
    if (!c || !p) return;
    Error e, cause;
    {
      std::lock_guard lock(p->mu);
      e = p->err;
      cause = p->cause;
    }
    c->finish(e, cause);
  });
  return Context(s);
}

Context Context::withDeadline(std::chrono::steady_clock::time_point deadline) const {
  Context c = child();
  if (state_->deadline && *state_->deadline <= deadline) return c;
  c.state_->deadline = deadline;
  // Already past: end before anyone can observe the context running.
  if (deadline <= std::chrono::steady_clock::now()) {
    c.state_->finish(errs::deadlineExceeded(), {});
    return c;
  }
  auto timer = std::make_shared<asio::steady_timer>(deadlineLoop().io(), deadline);
  std::weak_ptr<State> weak = c.state_;
  timer->async_wait([weak](boost::system::error_code ec) {
    if (ec) return;
    if (auto s = weak.lock()) s->finish(errs::deadlineExceeded(), {});
  });
  c.state_->timer = timer;
  // The timer must not outlive the context's interest in it.
  c.state_->timerReg = c.onDone([t = std::weak_ptr<asio::steady_timer>(timer)] {
    if (auto tt = t.lock()) asio::post(tt->get_executor(), [tt] { tt->cancel(); });
  });
  return c;
}

Context Context::withTimeout(std::chrono::steady_clock::duration timeout) const {
  return withDeadline(std::chrono::steady_clock::now() + timeout);
}

Context Context::withValueImpl(std::type_index key, std::shared_ptr<const void> value) const {
  Context c = child();
  c.state_->valueKey = key;
  c.state_->value = std::move(value);
  return c;
}

const void* Context::valueImpl(std::type_index key) const {
  for (const State* s = state_.get(); s; s = s->parent.get()) {
    if (s->value && s->valueKey == key) return s->value.get();
  }
  return nullptr;
}

void Context::cancel(Error cause) const { state_->finish(errs::canceled(), std::move(cause)); }

bool Context::done() const {
  std::lock_guard lock(state_->mu);
  return state_->done;
}

Error Context::err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

Error Context::cause() const {
  std::lock_guard lock(state_->mu);
  return state_->cause;
}

std::optional<std::chrono::steady_clock::time_point> Context::deadline() const { return state_->deadline; }

Registration Context::onDone(std::function<void()> fn) const {
  Registration reg;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->done) {
      reg.id_ = state_->nextID++;
      reg.state_ = state_;
      state_->callbacks.emplace(reg.id_, std::move(fn));
      return reg;
    }
  }
  fn();
  return reg;
}

struct CancelScope::Shared {
  explicit Shared(asio::any_io_executor ex) : executor(std::move(ex)) {}
  asio::any_io_executor executor;
  asio::cancellation_signal signal;
  std::atomic<bool> armed{true};
  std::atomic<bool> fired{false};

  // Emits on the operation's executor, after the operation has started.
  static void post(const std::shared_ptr<Shared>& s) {
    asio::post(s->executor, [s] {
      if (s->armed.load()) s->signal.emit(asio::cancellation_type::terminal);
    });
  }
};

CancelScope::CancelScope(const Context& ctx, asio::any_io_executor executor)
    : shared_(std::make_shared<Shared>(std::move(executor))) {
  reg_ = ctx.onDone([s = shared_] {
    s->fired.store(true);
    Shared::post(s);
  });
}

CancelScope::~CancelScope() {
  shared_->armed.store(false);
  reg_.reset();
}

// An emit reaches only the operation bound at that moment. When the context
// ended while none was, every later operation on this scope gets its own.
asio::cancellation_slot CancelScope::slot() {
  if (shared_->fired.load()) Shared::post(shared_);
  return shared_->signal.slot();
}

asio::awaitable<Status> sleepFor(Context ctx, std::chrono::steady_clock::duration d) {
  if (ctx.done()) co_return fail(ctx.err());
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  CancelScope scope(ctx, timer.get_executor());
  co_await timer.async_wait(scope.token());
  if (ctx.done()) co_return fail(ctx.err());
  co_return Status{};
}

asio::awaitable<void> waitDone(Context ctx) {
  while (!ctx.done()) {
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    CancelScope scope(ctx, timer.get_executor());
    co_await timer.async_wait(scope.token());
  }
}

}  // namespace marlevo
