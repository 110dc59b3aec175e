#include "netdev/pair.hpp"

#include <exception>
#include <mutex>

#include <boost/asio/co_spawn.hpp>

#include "core/signal.hpp"

namespace marlevo::netdev {

namespace errs {
const Error& routerStopped() {
  static const Error e = Error::make("packet router stopped");
  return e;
}
}  // namespace errs

namespace {

struct PairState {
  std::mutex mu;
  std::optional<Status> first;
  int running = 2;
  Signal decided;
  Signal finished;

  void decide(Status s) {
    {
      std::lock_guard lock(mu);
      if (first) return;
      first = std::move(s);
    }
    decided.notify();
  }
};

Error fromException(std::exception_ptr ex) {
  try {
    std::rethrow_exception(ex);
  } catch (const std::exception& e) {
    return Error::make(std::string("packet pump failed: ") + e.what());
  } catch (...) {
    return Error::make("packet pump failed");
  }
}

}  // namespace

asio::awaitable<Status> runGroup(Context ctx, std::optional<Context> stop, std::function<void()> closer,
                                 std::vector<GroupTask> tasks) {
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<PairState>();
  state->running = int(tasks.size());
  Context done = ctx.child();

  Registration onStop;
  if (stop) onStop = stop->onDone([state] { state->decide(fail(errs::routerStopped())); });
  Registration onEnd = ctx.onDone([state, ctx] { state->decide(fail(ctx.err())); });

  for (GroupTask& t : tasks) {
    asio::co_spawn(t.loop.value_or(ex), t.run(done), [state](std::exception_ptr e, Status result) {
      if (e) result = fail(fromException(e));
      state->decide(std::move(result));
      {
        std::lock_guard lock(state->mu);
        --state->running;
      }
      state->finished.notify();
    });
  }

  co_await state->decided.wait();
  onStop.reset();
  onEnd.reset();
  done.cancel();
  if (closer) closer();
  for (;;) {
    {
      std::lock_guard lock(state->mu);
      if (state->running == 0) break;
    }
    co_await state->finished.wait();
  }
  std::lock_guard lock(state->mu);
  co_return *state->first;
}

asio::awaitable<Status> runPair(Context ctx, std::optional<Context> stop, std::function<void()> closer,
                                PairDirection first, PairDirection second) {
  std::vector<GroupTask> tasks;
  tasks.push_back({std::move(first), std::nullopt});
  tasks.push_back({std::move(second), std::nullopt});
  Status s = co_await runGroup(std::move(ctx), std::move(stop), std::move(closer), std::move(tasks));
  co_return s;
}

}  // namespace marlevo::netdev
