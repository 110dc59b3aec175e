#include "access/flows.hpp"

#include <atomic>
#include <deque>
#include <thread>

#include <boost/asio/co_spawn.hpp>

#include "access/registry_fixture.hpp"

namespace marlevo::access {
namespace {

using namespace testing;

class FlowMonitor : public RegistryFixture {
 protected:
  // Runs the loop until `pred` holds; the reads finish on another thread.
  template <class Pred>
  bool runUntil(Pred pred) {
    for (int i = 0; i < 2000 && !pred(); ++i) {
      io.restart();
      io.run_for(std::chrono::milliseconds(1));
    }
    return pred();
  }
};

TEST_F(FlowMonitor, ObserveInstallsSetOrNone) {
  auto reg = leasing("10.0.0.0/29", 3, policy({{"alice", uuid(1), std::nullopt}}));
  Prefix seen;
  auto ok = observeKernelFlows(*reg, pfx("10.0.0.0/29"), [&](const Prefix& p) -> Result<AddressSet> {
    seen = p;
    return AddressSet{ip("10.0.0.2")};
  });
  EXPECT_TRUE(ok);
  EXPECT_EQ(seen, pfx("10.0.0.0/29"));
  EXPECT_EQ(leased(*reg, uuid(1)), "10.0.0.3");

  Error boom = Error::make("netlink gone");
  auto bad = observeKernelFlows(*reg, pfx("10.0.0.0/29"), [&](const Prefix&) -> Result<AddressSet> {
    return fail(boom);
  });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), boom);
  EXPECT_EQ(leased(*reg, uuid(1)), "session address safety state unavailable");
}

TEST_F(FlowMonitor, ObservesEveryFifteenSecondsAndReportsOnlyChanges) {
  auto reg = leasing("10.0.0.0/29", 3, policy({{"alice", uuid(1), std::nullopt}}));
  std::mutex mu;
  std::deque<Result<AddressSet>> script;
  script.push_back(AddressSet{ip("10.0.0.2")});
  script.push_back(fail("read failed"));
  script.push_back(fail("read failed"));
  script.push_back(AddressSet{});
  script.push_back(AddressSet{});
  std::atomic<int> reads = 0;
  std::vector<std::string> events;

  Context ctx = Context::background().child();
  std::optional<Status> result;
  asio::co_spawn(
      io,
      monitorKernelFlows(
          ctx, reg, pfx("10.0.0.0/29"), [&](std::string_view e) { events.emplace_back(e); },
          [&](const Prefix&) -> Result<AddressSet> {
            std::lock_guard lock(mu);
            auto r = std::move(script.front());
            script.pop_front();
            ++reads;
            return r;
          }),
      [&](std::exception_ptr, Status s) { result = s; });

  advance(14s);
  EXPECT_EQ(reads, 0);
  struct Tick {
    std::vector<std::string> events;
    const char* admission;
  } ticks[] = {
      {{}, "10.0.0.3"},
      {{"lease_state_unavailable"}, "session address safety state unavailable"},
      {{"lease_state_unavailable"}, "session address safety state unavailable"},
      {{"lease_state_unavailable", "lease_state_restored"}, "10.0.0.4"},
      {{"lease_state_unavailable", "lease_state_restored"}, "10.0.0.5"},
  };
  int n = 0;
  for (const auto& t : ticks) {
    SCOPED_TRACE(n);
    advance(n == 0 ? 1s : 15s);
    ++n;
    ASSERT_TRUE(runUntil([&] { return reads == n && clock.sleepers() > 0; }));
    EXPECT_EQ(events, t.events);
    EXPECT_EQ(leased(*reg, uuid(1)), t.admission);
  }
  ctx.cancel();
  ASSERT_TRUE(runUntil([&] { return result.has_value(); }));
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), marlevo::errs::canceled());
}

}  // namespace
}  // namespace marlevo::access
