#include "core/clock.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace marlevo {

namespace {

class SystemClock final : public Clock {
 public:
  SystemTime now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point monotonic() const override { return std::chrono::steady_clock::now(); }
  asio::awaitable<Status> sleep(Context ctx, Duration d) override { return sleepFor(ctx, d); }
};

}  // namespace

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

struct FakeClock::Sleeper {
  Duration wakeAt;
  asio::steady_timer timer;
  bool fired = false;
};

FakeClock::FakeClock(SystemTime start) : start_(start) {}

Clock::SystemTime FakeClock::now() const {
  std::lock_guard lock(mu_);
  return start_ + std::chrono::duration_cast<SystemTime::duration>(elapsed_);
}

std::chrono::steady_clock::time_point FakeClock::monotonic() const {
  std::lock_guard lock(mu_);
  return std::chrono::steady_clock::time_point(elapsed_);
}

asio::awaitable<Status> FakeClock::sleep(Context ctx, Duration d) {
  if (ctx.done()) co_return fail(ctx.err());
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Sleeper> s;
  bool wait;
  {
    std::lock_guard lock(mu_);
    s = std::make_shared<Sleeper>(Sleeper{elapsed_ + d, asio::steady_timer(ex, asio::steady_timer::time_point::max()), false});
    if (d <= Duration::zero()) s->fired = true;
    else sleepers_.push_back(s);
    wait = !s->fired;
  }
  if (wait) {
    CancelScope scope(ctx, ex);
    co_await s->timer.async_wait(scope.token());
  }
  bool fired;
  {
    // advance() may run on another thread: read `fired` under the lock.
    std::lock_guard lock(mu_);
    sleepers_.remove(s);
    fired = s->fired;
  }
  if (!fired && ctx.done()) co_return fail(ctx.err());
  co_return Status{};
}

void FakeClock::advance(Duration d) {
  std::lock_guard lock(mu_);
  elapsed_ += d;
  for (auto& s : sleepers_) {
    if (!s->fired && s->wakeAt <= elapsed_) {
      s->fired = true;
      asio::post(s->timer.get_executor(), [s] { s->timer.cancel(); });
    }
  }
}

std::size_t FakeClock::sleepers() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (auto& s : sleepers_) n += s->fired ? 0 : 1;
  return n;
}

}  // namespace marlevo
