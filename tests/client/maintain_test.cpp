// Maintain: the client's options over the recovery engine, on a fake clock
// with scripted carriers.
#include "client/maintain.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

namespace marlevo::client {
namespace {

using namespace testing;

struct MaintainFixture : ::testing::Test {
  Loop loop;
  FakeClock clock;
  FakeCarriers fake;
  Carriers carriers = fake.table();
  Context ctx = Context::background().child();
  std::shared_ptr<PipeEndpoint> device = std::make_shared<PipeEndpoint>(4096);
  std::vector<std::pair<std::string, std::string>> reports;
  std::vector<std::string> carrierEvents;
  SignalQueuePtr wake = std::make_shared<SignalQueue>(1);
  std::shared_ptr<std::optional<Status>> result;

  void TearDown() override {
    ctx.cancel();
    EXPECT_TRUE(loop.until([&] { return !result || result->has_value(); }));
    loop.settle();
  }
  RecoveryOptions recovery() {
    RecoveryOptions r;
    r.clock = &clock;
    r.wake = wake;
    r.onState = [this](RecoveryState s, const Error& err) { reports.emplace_back(s, err.text()); };
    return r;
  }
  void start(Options o, RecoveryOptions r) {
    o.onCarrier = [this](std::string_view t, std::string_view e, std::string_view, Duration, const Error&) {
      carrierEvents.push_back(std::string(t) + " " + std::string(e));
    };
    result = loop.spawn(maintainWith(ctx, device, std::move(o), std::move(r), carriers));
    loop.settle();
  }
  void advance(Duration d) {
    clock.advance(d);
    loop.settle();
  }
  std::pair<std::string, std::string> last() const { return reports.empty() ? std::pair<std::string, std::string>{} : reports.back(); }
};

TEST_F(MaintainFixture, AutomaticStartUpGetsThirtySecondsForZeroOrTooMuch) {
  for (Duration budget : {Duration(0), Duration(45s)}) {
    SCOPED_TRACE(budget.count());
    reports.clear();
    ctx = Context::background().child();
    device = std::make_shared<PipeEndpoint>();
    fake.h2.steps = {Step{.hang = true}};
    RecoveryOptions r = recovery();
    r.autoStart = true;
    r.autoTimeout = budget;
    start(baseOptions(), r);
    advance(29999ms);
    EXPECT_EQ(last().first, "dialing");
    advance(1ms);
    EXPECT_EQ(last(), (std::pair<std::string, std::string>{"blocked", "context deadline exceeded"}));
    ctx.cancel();
    ASSERT_TRUE(loop.until([&] { return result->has_value(); }));
  }
}

TEST_F(MaintainFixture, EachDialReadsTheProfileAgain) {
  int refreshes = 0;
  Options fresh = baseOptions();
  fresh.token = "renewed";
  RecoveryOptions r = recovery();
  r.refresh = [&]() -> Result<Options> {
    ++refreshes;
    return fresh;
  };
  start(baseOptions(), r);
  EXPECT_EQ(fake.h2.requests.back().token, "renewed");
  EXPECT_EQ(carrierEvents, (std::vector<std::string>{"h2 begin", "h2 admitted"})) << "callbacks were not carried over";

  // A refresh that fails blocks until a wake.
  r.refresh = nullptr;
  fresh.assigned = {ip("10.77.0.10")};
  (void)wake->offer(Wakeup{});
  loop.settle();
  EXPECT_EQ(last(), (std::pair<std::string, std::string>{
                        "blocked", "session policy rejected: route, addresses or trust policy changed; restart required"}));
  EXPECT_EQ(fake.h2.dials(), 1);
  EXPECT_EQ(refreshes, 2);
}

TEST_F(MaintainFixture, ARefreshErrorIsAPolicyRefusal) {
  RecoveryOptions r = recovery();
  r.refresh = []() -> Result<Options> { return fail("changing TUN device requires restart"); };
  start(baseOptions(), r);
  EXPECT_EQ(last(), (std::pair<std::string, std::string>{
                        "blocked", "session policy rejected: profile refresh failed: changing TUN device requires restart"}));
  EXPECT_EQ(fake.h2.dials(), 0);
}

TEST_F(MaintainFixture, ADualCarrierStartUpRetriesOverHTTP2AfterASilentConnectIPSession) {
  Options o = baseOptions();
  o.transport = "h3-h2";
  o.dialAddress = "192.0.2.1:443";
  RecoveryOptions r = recovery();
  r.autoStart = true;
  r.autoTimeout = 30s;
  start(o, r);
  EXPECT_EQ(fake.h3.dials(), 1);
  for (int i = 0; i < 3; ++i) advance(1s);
  EXPECT_EQ(last(), (std::pair<std::string, std::string>{"backoff", "authenticated tunnel returned no IP packets"}));
  EXPECT_EQ(carrierEvents, (std::vector<std::string>{"h3 begin", "h3 admitted", "h3 fallback"}));
  advance(313ms);
  EXPECT_EQ(fake.h2.dials(), 1);
  EXPECT_EQ(fake.h3.dials(), 1);

  // Only that one dial: the next goes back to CONNECT-IP first.
  (void)wake->offer(Wakeup{});
  loop.settle();
  EXPECT_EQ(fake.h3.dials(), 2);
}

TEST_F(MaintainFixture, AutomaticStartUpAdvancesToTheNextCandidate) {
  fake.h2.steps = {Step{.err = responseError(503)}, Step{}};
  int asked = 0;
  RecoveryOptions r = recovery();
  r.autoStart = true;
  r.autoNext = [&](Context) -> asio::awaitable<std::optional<Options>> {
    ++asked;
    Options next = baseOptions();
    next.origin = "https://second.example.com:8443";
    co_return next;
  };
  start(baseOptions(), r);
  EXPECT_EQ(asked, 1);
  ASSERT_EQ(fake.h2.dials(), 2);
  EXPECT_EQ(fake.h2.requests[1].origin, "https://second.example.com:8443");
  EXPECT_EQ(last().first, "dialing") << "online needs a packet back under automatic start";
}

}  // namespace
}  // namespace marlevo::client
