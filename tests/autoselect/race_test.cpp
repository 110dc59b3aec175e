// The race with scripted probes: eight at a time, all within the second,
// random order above eight, batches by finish time then identifier, nothing
// after the deadline.
#include "autoselect/race.hpp"

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "core/async.hpp"
#include "support.hpp"

namespace marlevo::autoselect {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using marlevo::testing::runCo;
using Clock = std::chrono::steady_clock;

std::vector<Candidate> candidates(int n, int first = 1) {
  std::vector<bj::object> list;
  for (int i = first; i < first + n; ++i) list.push_back(candidate(uuid(i)));
  return *parseCandidates(testing::list(list));
}

// Probes that answer by script and record what ran when.
struct Probes {
  std::mutex mu;
  std::vector<std::string> started;
  int running = 0;
  int most = 0;
  // By identifier: how long it takes (default 20 ms) and whether it fails.
  std::map<std::string, Clock::duration> after;
  std::set<std::string> failing;
  // Ignores its context (a probe stuck in a system call).
  std::set<std::string> stubborn;

  ProbeFunc func() {
    return [this](Context ctx, Job job) -> asio::awaitable<Status> {
      Clock::duration d = 20ms;
      bool fails = false, stuck = false;
      {
        std::lock_guard lock(mu);
        started.push_back(job.id);
        most = std::max(most, ++running);
        if (after.contains(job.id)) d = after[job.id];
        fails = failing.contains(job.id);
        stuck = stubborn.contains(job.id);
      }
      // Not a conditional expression (g++ 12: see core/coro.hpp).
      Context waitOn = ctx;
      if (stuck) waitOn = Context::background();
      Status slept = co_await sleepFor(waitOn, d);
      {
        std::lock_guard lock(mu);
        --running;
      }
      if (!slept) co_return slept;
      if (fails) co_return fail("refused");
      co_return Status{};
    };
  }
};

// Runs a race to its end; the identifiers in the order they came out.
std::vector<std::string> runRace(std::vector<Candidate> list, ProbeFunc probe, Clock::duration* closedAfter = nullptr,
                                 marlevo::Clock& clock = systemClock(), Context ctx = Context::background()) {
  asio::io_context io;
  auto body = [&]() -> asio::awaitable<std::vector<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    TaskGroup tasks;
    auto start = Clock::now();
    IDQueue ids = race(ex, tasks, ctx, std::move(list), std::move(probe), clock);
    std::vector<std::string> out;
    for (;;) {
      auto id = co_await nextID(ids, Context::background());
      if (!id) break;
      out.push_back(*id);
    }
    if (closedAfter) *closedAfter = Clock::now() - start;
    co_await tasks.join();
    co_return out;
  };
  auto r = runCo(io, body(), 5s);
  return r.value_or(std::vector<std::string>{"did not finish"});
}

TEST(Race, EightInFlightAndEverySuccessInOrder) {
  Probes probes;
  for (int i = 1; i <= 20; i += 4) probes.failing.insert(uuid(i));
  auto out = runRace(candidates(20), probes.func());
  EXPECT_EQ(probes.started.size(), 20u);
  EXPECT_EQ(probes.most, 8);
  EXPECT_EQ(out.size(), 15u);
  for (const auto& id : out) EXPECT_FALSE(probes.failing.contains(id)) << id;
  std::set<std::string> unique(out.begin(), out.end());
  EXPECT_EQ(unique.size(), out.size());
}

TEST(Race, ShufflesOnlyAboveEight) {
  Probes eight, again8;
  runRace(candidates(8), eight.func());
  std::vector<std::string> inOrder;
  for (int i = 1; i <= 8; ++i) inOrder.push_back(uuid(i));
  EXPECT_EQ(eight.started, inOrder);

  // Twenty in the same order twice has a chance of 1 in 20!.
  Probes first, second;
  runRace(candidates(20), first.func());
  runRace(candidates(20), second.func());
  EXPECT_NE(first.started, second.started);
}

TEST(Race, ABatchGoesOutByFinishTimeThenIdentifier) {
  // On a clock that stands still every probe of a batch finishes at the
  // same time; the identifiers decide.
  FakeClock still;
  Probes probes;
  for (int i = 1; i <= 5; ++i) probes.after[uuid(i)] = 0ms;
  std::vector<bj::object> reversed;
  for (int i = 5; i >= 1; --i) reversed.push_back(candidate(uuid(i)));
  auto out = runRace(*parseCandidates(list(reversed)), probes.func(), nullptr, still);
  EXPECT_EQ(out, (std::vector<std::string>{uuid(1), uuid(2), uuid(3), uuid(4), uuid(5)}));

  // On the real clock, finish times decide.
  Probes timed;
  timed.after[uuid(1)] = 120ms;
  timed.after[uuid(2)] = 10ms;
  timed.after[uuid(3)] = 60ms;
  EXPECT_EQ(runRace(candidates(3), timed.func()), (std::vector<std::string>{uuid(2), uuid(3), uuid(1)}));
}

TEST(Race, NothingCountsAfterTheSecond) {
  Probes probes;
  probes.after[uuid(1)] = 1500ms;  // cancelled at the deadline
  probes.after[uuid(2)] = 1200ms;
  probes.stubborn.insert(uuid(2));  // finishes late all the same
  probes.after[uuid(3)] = 50ms;
  Clock::duration closed{};
  auto out = runRace(candidates(3), probes.func(), &closed);
  EXPECT_EQ(out, std::vector<std::string>{uuid(3)});
  EXPECT_GE(closed, 950ms);
  EXPECT_LT(closed, 1150ms);  // not held open by the stubborn probe
}

TEST(Race, RepeatedIdentifiersAndIneligibleCandidatesAreNotProbed) {
  std::vector<bj::object> list{candidate(uuid(1)), candidate(uuid(2)), candidate(uuid(3)),
                               candidate("00000000-0000-4000-8000-00000000000A"),
                               candidate("00000000-0000-4000-8000-00000000000a"),
                               candidate(uuid(4), launchObject("10.0.0.1")), candidate(uuid(5), launchObject(),
                                                                                       "Paris FR")};
  list[2]["id"] = uuid(1);  // uuid(1) twice
  Probes probes;
  auto out = runRace(*parseCandidates(testing::list(list)), probes.func());
  EXPECT_EQ(probes.started, std::vector<std::string>{uuid(2)});
  EXPECT_EQ(out, std::vector<std::string>{uuid(2)});
}

TEST(Race, EndsWithItsCallersContext) {
  Probes probes;
  for (int i = 1; i <= 3; ++i) probes.after[uuid(i)] = 5s;
  Clock::duration closed{};
  Context ctx = Context::background().withTimeout(100ms);
  auto out = runRace(candidates(3), probes.func(), &closed, systemClock(), ctx);
  EXPECT_TRUE(out.empty());
  EXPECT_LT(closed, 600ms);
  EXPECT_EQ(probes.running, 0);
}

}  // namespace
}  // namespace marlevo::autoselect
