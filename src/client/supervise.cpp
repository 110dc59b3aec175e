// The supervisor loop: one attempt at a time, from dialling through the
// session's life to the wait before the next one.
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "client/errors.hpp"
#include "client/detail/supervisor.hpp"
#include "core/random.hpp"

namespace marlevo::client {

namespace {

MARLEVO_SENTINEL(supervisorPanicked, "recovery task failed")

}  // namespace

// ---- Backoff ---------------------------------------------------------------

std::pair<Duration, Duration> Backoff::range() const {
  Duration quarter = cur_ / 4;
  Duration low = std::max(min_, cur_ - quarter);
  Duration high = cur_ + std::min(max_ - cur_, quarter);
  return {low, std::max(low, high)};
}

Duration Backoff::next(Duration uptime) {
  if (uptime >= max_) cur_ = min_;
  auto [low, high] = range();
  Duration delay = low + Duration(std::int64_t(randomBelow(std::uint64_t((high - low).count()) + 1)));
  cur_ = std::min(2 * cur_, max_);
  return delay;
}

namespace detail {

// ---- Tasks -----------------------------------------------------------------

void Completion::finish() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  signal_.notify();
}

bool Completion::finished() const {
  std::lock_guard lock(mu_);
  return done_;
}

asio::awaitable<void> Completion::wait() {
  while (!finished()) co_await signal_.wait();
}

// ---- Set-up ----------------------------------------------------------------

supervisor::supervisor(asio::any_io_executor ex, Context internal, carrier::EndpointPtr device,
                       std::vector<IPAddr> assigned, DialSession dial, RecoveryPolicy policy, Duration minBackoff,
                       Duration maxBackoff)
    : ex_(std::move(ex)),
      internal_(std::move(internal)),
      dev_(std::move(device)),
      assigned_(std::move(assigned)),
      allowed_(assigned_.begin(), assigned_.end()),
      dial_(std::move(dial)),
      policy_(std::move(policy)),
      clock_(policy_.clock ? *policy_.clock : systemClock()),
      backoff_(minBackoff, maxBackoff) {
  if (policy_.onPing || policy_.checkPath || policy_.verifyPath) pair_ = netdev::managedGateway(assigned_, allowed_);
  onEnd_ = internal_.onDone([this] { notify(); });
}

void supervisor::spawn(asio::awaitable<void> task) { tasks_.spawn(ex_, std::move(task)); }

Status supervisor::startPumps() {
  auto self = shared_from_this();
  // A pump that fails ends supervision with its error as the cause.
  auto pump = [](std::shared_ptr<supervisor> self, asio::awaitable<Status> (supervisor::*fn)()) -> asio::awaitable<void> {
    Status st;
    try {
      st = co_await ((*self).*fn)();
    } catch (const std::exception& e) {
      st = fail(wrap(supervisorPanicked(), e.what()));
    }
    if (!st) self->internal_.cancel(st.error());
  };
  // On loops of their own, so that reading the device, writing it and the
  // session's I/O run on three threads.
  tasks_.spawn(policy_.deviceReaderLoop.value_or(ex_), pump(self, &supervisor::readDevice));
  tasks_.spawn(policy_.deviceWriterLoop.value_or(ex_), pump(self, &supervisor::writeDevice));
  // Signals from outside are kept as flags until the loop looks at them.
  for (SignalQueuePtr q : {policy_.wake, policy_.checkPath}) {
    if (!q) continue;
    bool isWake = q == policy_.wake;
    spawn([](std::shared_ptr<supervisor> self, SignalQueuePtr q, bool isWake) -> asio::awaitable<void> {
      for (;;) {
        auto v = co_await q->pop(self->internal_);
        if (!v) co_return;  // closed: no longer watched
        {
          std::lock_guard lock(self->mu_);
          (isWake ? self->wakePending_ : self->checkPending_) = true;
        }
        self->notify();
      }
    }(self, q, isWake));
  }
  return {};
}

Status supervisor::armStartup() {
  if (policy_.startupTimeout <= Duration::zero()) return {};
  if (!policy_.verifyPath || !pair_.valid()) return fail("automatic startup needs a managed gateway");
  startup_ = true;
  deadline_ = now() + policy_.startupTimeout;
  Duration first = policy_.startupTimeout;
  if (policy_.advance) first = std::min(first, kAdvanceSlice);
  arm(startupTimer_, first);
  return {};
}

asio::awaitable<void> supervisor::shutdown() {
  internal_.cancel();
  for (timerSlot* t : {&startupTimer_, &firstPacketTimer_, &stallTimer_, &backoffTimer_}) stop(*t);
  (void)dev_->Close();
  down_.close();
  co_await tasks_.join();
  onEnd_.reset();
  onNetwork_.reset();
}

// ---- Events ----------------------------------------------------------------

void supervisor::notify() { signal_.notify(); }

void supervisor::post(Event e) {
  {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  notify();
}

asio::awaitable<std::optional<Event>> supervisor::next(Watch w) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (internal_.done()) co_return std::nullopt;
      if (!events_.empty()) {
        Event e = std::move(events_.front());
        events_.pop_front();
        co_return e;
      }
      if (w.network && networkChange_ && networkChange_->done()) co_return Event{.kind = EventKind::networkChanged};
      if (w.wake && wakePending_) {
        wakePending_ = false;
        co_return Event{.kind = EventKind::wake};
      }
      if (w.check && checkPending_) {
        checkPending_ = false;
        co_return Event{.kind = EventKind::checkRequest};
      }
    }
    co_await signal_.wait();
  }
}

void supervisor::arm(timerSlot& t, Duration d) {
  stop(t);
  t.tag = ++nextTag_;
  t.armed = internal_.child();
  spawn([](std::shared_ptr<supervisor> self, Context armed, Duration d, std::uint64_t tag) -> asio::awaitable<void> {
    auto slept = co_await self->clock_.sleep(armed, d);
    if (slept && !armed.done()) self->post(Event{.kind = EventKind::timer, .tag = tag});
  }(shared_from_this(), t.armed, d, t.tag));
}

void supervisor::stop(timerSlot& t) {
  if (t.tag == 0) return;
  t.armed.cancel();
  t.tag = 0;
}

bool supervisor::fired(timerSlot& t, const Event& e) {
  if (e.kind != EventKind::timer || t.tag == 0 || e.tag != t.tag) return false;
  t.tag = 0;
  return true;
}

void supervisor::report(RecoveryState state, const Error& err) {
  if (policy_.onState) policy_.onState(state, err);
}

// ---- The loop --------------------------------------------------------------

asio::awaitable<Status> supervisor::run() {
  try {
    co_await loop();
  } catch (const std::exception& e) {
    internal_.cancel(wrap(supervisorPanicked(), e.what()));
  }
  co_await shutdown();
  Error cause = internal_.cause();
  co_return fail(cause ? cause : marlevo::errs::canceled());
}

asio::awaitable<void> supervisor::loop() {
  // What each wait listens to besides the internal events.
  constexpr Watch offline{.network = true};
  constexpr Watch blocked{.wake = true, .check = true};
  constexpr Watch waiting{.wake = true, .network = true, .check = true};

  while (!internal_.done()) {
    if (startup_ && now() >= deadline_) {
      co_await blockedForGood(marlevo::errs::deadlineExceeded());
      co_return;
    }

    NetworkState net = policy_.physicalNetwork ? policy_.physicalNetwork() : NetworkState{};
    {
      std::lock_guard lock(mu_);
      networkChange_ = net.changed;
    }
    onNetwork_.reset();
    if (net.changed) onNetwork_ = net.changed->onDone([this] { notify(); });
    if (!net.up) {
      report(kOffline);
      bool deadline = false;
      for (;;) {
        auto e = co_await next(offline);
        if (!e) co_return;
        if (e->kind == EventKind::networkChanged) break;
        if (fired(startupTimer_, *e)) {
          deadline = true;
          break;
        }
      }
      if (deadline) {
        co_await blockedForGood(marlevo::errs::deadlineExceeded());
        co_return;
      }
      continue;
    }

    {
      std::lock_guard lock(mu_);
      checkPending_ = false;
    }

    auto a = std::make_shared<attempt>();
    a->id = ++nextTag_;
    a->ctx = internal_.child();
    if (policy_.verifyPath && pair_.valid()) a->health = std::make_shared<pathHealth>();

    report(kDialing);
    spawn(runAttempt(a));
    outcome out = co_await awaitAttempt(a);

    // The old session is closed before anything else happens.
    a->ctx.cancel();
    stop(firstPacketTimer_);
    stop(stallTimer_);
    co_await a->done.wait();
    if (a->check) co_await a->check->wait();

    if (internal_.done()) co_return;
    if (!out.fault) {
      backoff_.reset();
      continue;
    }

    if (startup_ && !(policy_.retryStartup && policy_.retryStartup(out.err))) {
      bool advanced = co_await tryAdvance(out.err);
      if (advanced) continue;
      co_await blockedForGood(out.err);
      co_return;
    }

    if (policy_.permanent && policy_.permanent(out.err)) {
      report(kBlocked, out.err);
      for (;;) {
        auto e = co_await next(blocked);
        if (!e) co_return;
        if (e->kind == EventKind::wake) break;
      }
      backoff_.reset();
      continue;
    }

    report(kBackoff, out.err);
    arm(backoffTimer_, backoff_.next(out.uptime));
    bool deadline = false;
    for (;;) {
      auto e = co_await next(waiting);
      if (!e) co_return;
      if (e->kind == EventKind::wake || e->kind == EventKind::networkChanged) {
        backoff_.reset();
        break;
      }
      if (fired(backoffTimer_, *e)) break;
      if (fired(startupTimer_, *e) && !startupExtends()) {
        deadline = true;
        break;
      }
    }
    stop(backoffTimer_);
    if (deadline) {
      bool advanced = co_await tryAdvance(marlevo::errs::deadlineExceeded());
      if (advanced) continue;
      co_await blockedForGood(marlevo::errs::deadlineExceeded());
      co_return;
    }
  }
}

std::shared_ptr<outboundSession> supervisor::currentOf(const attempt& a) const {
  auto os = current_.load();
  return os && os->id == a.id ? os : nullptr;
}

asio::awaitable<supervisor::outcome> supervisor::awaitAttempt(std::shared_ptr<attempt> a) {
  for (;;) {
    constexpr Watch running{.wake = true, .network = true, .check = true};
    auto e = co_await next(running);
    if (!e) co_return outcome{};
    switch (e->kind) {
      case EventKind::attemptEnded:
        if (e->tag != a->id) break;
        co_return outcome{true, e->err, e->uptime};

      case EventKind::wake:
      case EventKind::networkChanged:
        co_return outcome{};

      case EventKind::verdict: {
        if (e->tag != a->id) break;
        a->checkRunning = false;
        if (!currentOf(*a) || a->ctx.done()) break;
        if (e->requested && policy_.onPathCheck) policy_.onPathCheck(e->verdict);
        if (e->verdict == netdev::kPathUnresponsive) {
          if (!policy_.verifyPath) co_return outcome{};
          co_return outcome{true, client::errs::noIPPackets()};
        }
        break;
      }

      case EventKind::checkRequest: {
        auto os = currentOf(*a);
        if (!os || !os->path || a->checkRunning || (a->health && !a->announced)) break;
        startCheck(a, os, true);
        break;
      }

      case EventKind::started:
        if (e->tag != a->id) break;
        if (!a->health) {
          report(kOnline);
        } else {
          arm(firstPacketTimer_, kFirstPacketWait);
        }
        break;

      case EventKind::ready: {
        if (e->tag != a->id || !currentOf(*a) || a->ctx.done()) break;
        stop(firstPacketTimer_);
        stop(startupTimer_);
        startup_ = false;
        a->health->tx = false;
        a->health->rx = false;
        a->announced = true;
        report(kOnline);
        a->health->announced.cancel();
        arm(stallTimer_, kStallWindow);
        break;
      }

      case EventKind::timer: {
        if (fired(firstPacketTimer_, *e)) {
          auto os = currentOf(*a);
          if (!os || a->ctx.done()) break;
          pathHealth& h = *a->health;
          if (h.rx) {
            arm(firstPacketTimer_, kFirstPacketWait);
          } else if (h.retries >= kFirstPacketResends) {
            co_return outcome{true, client::errs::noIPPackets()};
          } else {
            ++h.retries;
            h.retried = true;
            (void)os->up->offer(carrier::Packet::copyOf(os->probe->request()));
            arm(firstPacketTimer_, kFirstPacketWait);
          }
        } else if (fired(stallTimer_, *e)) {
          auto os = currentOf(*a);
          if (!os || a->ctx.done()) break;
          pathHealth& h = *a->health;
          // Packets still queued for a stalled writer, or in its hand, count
          // as sent: the device reader waits for room and reads nothing
          // meanwhile.
          bool tx = h.tx.exchange(false) || os->up->size() > 0 || os->writing.load() > 0;
          bool rx = h.rx.exchange(false);
          if (rx || !tx) {
            h.quiet = 0;
          } else if (++h.quiet >= kQuietWindows) {
            h.quiet = 0;
            if (!a->checkRunning && os->path) startCheck(a, os, false);
          }
          arm(stallTimer_, kStallWindow);
        } else if (fired(startupTimer_, *e)) {
          if (startupExtends()) break;
          co_return outcome{true, marlevo::errs::deadlineExceeded()};
        }
        break;
      }
    }
  }
}

// A requested check starts only where the gateway has answered; the
// automatic one probes regardless.
void supervisor::startCheck(const std::shared_ptr<attempt>& a, const std::shared_ptr<outboundSession>& os,
                            bool requested) {
  auto verdicts = requested ? os->path->start(ex_, a->ctx, os->up) : os->path->check(ex_, a->ctx, os->up);
  a->checkRunning = true;
  a->check = std::make_shared<Completion>();
  spawn([](std::shared_ptr<supervisor> self, std::shared_ptr<netdev::VerdictChannel> verdicts, std::uint64_t id,
           bool requested, std::shared_ptr<Completion> done) -> asio::awaitable<void> {
    auto v = co_await verdicts->pop();
    self->post(Event{.kind = EventKind::verdict, .tag = id, .verdict = v.value_or(std::string()), .requested = requested});
    done->finish();
  }(shared_from_this(), std::move(verdicts), a->id, requested, a->check));
}

// The start-up timer re-arms instead of ending the attempt while Advance has
// no reserve to switch to and the deadline still lies ahead.
bool supervisor::startupExtends() {
  if (!policy_.advance || !policy_.reserveReady || policy_.reserveReady()) return false;
  Clock::Duration left = deadline_ - now();
  if (left <= Duration::zero()) return false;
  arm(startupTimer_, left);
  return true;
}

asio::awaitable<bool> supervisor::tryAdvance(Error err) {
  if (!policy_.advance || !startup_ || internal_.done()) co_return false;
  Clock::Duration left = deadline_ - now();
  if (left <= Duration::zero()) co_return false;
  Context bounded = internal_.withTimeout(left);
  bool ok = co_await policy_.advance(bounded, err);
  bounded.cancel();
  left = deadline_ - now();
  if (!ok || left <= Duration::zero() || internal_.done()) co_return false;
  backoff_.reset();
  arm(startupTimer_, std::min(left, kAdvanceSlice));
  co_return true;
}

asio::awaitable<void> supervisor::blockedForGood(Error err) {
  if (!internal_.done()) report(kBlocked, err);
  for (;;) {
    auto e = co_await next(Watch{});
    if (!e) co_return;
  }
}

}  // namespace detail

asio::awaitable<Status> Supervise(Context ctx, carrier::EndpointPtr device, std::vector<IPAddr> assigned,
                                  DialSession dial, RecoveryPolicy policy) {
  if (!device) co_return fail("recovery requires a packet device");
  auto refuse = [&](std::string text) {
    (void)device->Close();
    return fail(std::move(text));
  };
  if (!dial || assigned.empty()) co_return refuse("recovery requires a dial function and assigned addresses");
  for (const IPAddr& a : assigned) {
    if (!netdev::validPeerAddress(a)) co_return refuse("invalid assigned address");
  }
  Duration min = policy.minBackoff == Duration::zero() ? kDefaultMinBackoff : policy.minBackoff;
  Duration max = policy.maxBackoff == Duration::zero() ? kDefaultMaxBackoff : policy.maxBackoff;
  if (min < Duration::zero() || max < min) co_return refuse("invalid reconnect backoff");

  auto ex = co_await asio::this_coro::executor;
  auto s = std::make_shared<detail::supervisor>(ex, ctx.child(), std::move(device), std::move(assigned),
                                                std::move(dial), std::move(policy), min, max);
  (void)s->startPumps();
  if (auto st = s->armStartup(); !st) {
    co_await s->shutdown();
    co_return st;
  }
  co_return co_await s->run();
}

}  // namespace marlevo::client
