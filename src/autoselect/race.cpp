#include "autoselect/race.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "core/random.hpp"

namespace marlevo::autoselect {

namespace {

using Time = std::chrono::steady_clock::time_point;

// One probe's end: the identifier (empty for a failure) and when.
struct Finish {
  std::string id;
  Time at;
};
using Finishes = std::shared_ptr<Channel<Finish>>;

void shuffle(std::vector<Job>& jobs) {
  for (std::size_t i = jobs.size(); i > 1; --i) {
    std::swap(jobs[i - 1], jobs[randomBelow(i)]);
  }
}

asio::awaitable<void> probeTask(Context ctx, Job job, ProbeFunc probe, Finishes out, Time deadline, Clock* clock) {
  bool ok = false;
  if (!ctx.done() && deadline > clock->monotonic()) {
    Status s = co_await probe(ctx, job);
    ok = s.has_value();
  }
  (void)out->offer(Finish{ok ? job.id : std::string(), clock->monotonic()});
}

asio::awaitable<void> runRace(Context ctx, std::vector<Candidate> candidates, ProbeFunc probe, IDQueue out,
                              Clock* clock) {
  TaskGroup probes;
  IDCounts counts(candidates);
  std::vector<Job> jobs;
  for (const Candidate& c : candidates) {
    if (ctx.done()) break;
    if (!counts.unique(c.id)) continue;
    if (auto options = c.Options()) jobs.push_back(Job{c.id, std::move(*options)});
  }
  co_await schedule(ctx, std::move(jobs), probe, *out, probes, *clock);
  out->close();
  ctx.cancel();
  co_await probes.join();
}

}  // namespace

IDQueue race(asio::any_io_executor ex, TaskGroup& tasks, Context ctx, std::vector<Candidate> candidates,
             ProbeFunc probe, Clock& clock) {
  Context bounded = ctx.withTimeout(kSelectionTime);
  auto out = std::make_shared<Channel<std::string>>(std::max<std::size_t>(candidates.size(), 1));
  tasks.spawn(ex, runRace(bounded, std::move(candidates), std::move(probe), out, &clock));
  return out;
}

asio::awaitable<std::optional<std::string>> nextID(const IDQueue& ids, Context ctx) {
  if (auto queued = ids->tryPop()) co_return queued;
  auto popped = co_await ids->pop(ctx);
  if (popped) co_return std::move(*popped);
  if (ctx.done()) co_return std::nullopt;
  // Closed: a closed channel still hands out what it holds.
  co_return ids->tryPop();
}

asio::awaitable<void> schedule(Context ctx, std::vector<Job> jobs, ProbeFunc probe, Channel<std::string>& out,
                               TaskGroup& probes, Clock& clock) {
  auto ex = co_await asio::this_coro::executor;
  if (jobs.size() > kMaxInFlight) shuffle(jobs);
  const Time deadline = ctx.deadline().value_or(Time::max());
  auto finishes = std::make_shared<Channel<Finish>>(kMaxInFlight);
  std::size_t next = 0, running = 0;
  while (running > 0 || next < jobs.size()) {
    if (running < kMaxInFlight && next < jobs.size()) {
      if (ctx.done() || clock.monotonic() >= deadline) co_return;
      probes.spawn(ex, probeTask(ctx, std::move(jobs[next++]), probe, finishes, deadline, &clock));
      ++running;
      continue;
    }
    auto first = co_await finishes->pop(ctx);
    if (!first) co_return;
    std::vector<Finish> batch{std::move(*first)};
    while (auto more = finishes->tryPop()) batch.push_back(std::move(*more));
    running -= batch.size();
    std::sort(batch.begin(), batch.end(), [](const Finish& a, const Finish& b) {
      return a.at != b.at ? a.at < b.at : a.id < b.id;
    });
    for (Finish& f : batch) {
      if (f.id.empty()) continue;
      if (ctx.done() || f.at >= deadline || clock.monotonic() >= deadline) co_return;
      Status pushed = co_await out.push(ctx, std::move(f.id));
      if (!pushed) co_return;
    }
  }
}

}  // namespace marlevo::autoselect
