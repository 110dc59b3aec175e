// The recovery engine on a fake clock, with an in-memory device and a
// scripted dialer: every wait is exact.
#include "client/supervise.hpp"

#include <gtest/gtest.h>

#include "client/failure.hpp"
#include "core/loops.hpp"
#include "support.hpp"

namespace marlevo::client {
namespace {

using namespace testing;

struct Report {
  std::string state;
  std::string err;
  bool operator==(const Report&) const = default;
};

struct SuperviseFixture : ::testing::Test {
  Loop loop;
  FakeClock clock;
  Context ctx = Context::background().child();
  std::shared_ptr<PipeEndpoint> device = std::make_shared<PipeEndpoint>(4096);
  std::vector<IPAddr> assigned{ip("10.77.0.9")};
  ScriptedCarrier exit;
  std::vector<Report> reports;
  std::vector<std::string> verdicts;
  std::vector<std::pair<Duration, bool>> pings;
  SignalQueuePtr wake = std::make_shared<SignalQueue>(1);
  std::shared_ptr<std::optional<Status>> result;

  void TearDown() override {
    ctx.cancel();
    EXPECT_TRUE(loop.until([&] { return !result || result->has_value(); }));
    loop.settle();
  }

  RecoveryPolicy policy() {
    RecoveryPolicy p;
    p.clock = &clock;
    p.permanent = permanentFailure;
    p.wake = wake;
    p.onState = [this](RecoveryState s, const Error& err) { reports.push_back({std::string(s), err.text()}); };
    p.onPathCheck = [this](std::string_view v) { verdicts.emplace_back(v); };
    return p;
  }
  DialSession dial() {
    return [d = exit.dial()](Context c) { return d(std::move(c), CarrierRequest{}); };
  }
  void start(RecoveryPolicy p) {
    result = loop.spawn(Supervise(ctx, device, assigned, dial(), std::move(p)));
    loop.settle();
  }
  void advance(Duration d) {
    clock.advance(d);
    loop.settle();
  }
  // Moves the clock a millisecond at a time until the next dial; returns
  // how long that took.
  Duration untilNextDial(Duration limit = 20s) {
    int before = exit.dials();
    Duration waited{0};
    while (exit.dials() == before && waited < limit) {
      advance(1ms);
      waited += 1ms;
    }
    return waited;
  }
  std::string lastState() const { return reports.empty() ? "" : reports.back().state; }
  // Every packet the session received so far.
  std::vector<Packet> sent(PipeEndpoint& s) {
    std::vector<Packet> out;
    while (auto p = s.tryTake()) out.push_back(std::move(*p));
    return out;
  }
  // Brings a verified session online by answering its gateway probe.
  void answerProbe(PipeEndpoint& s) {
    auto probe = s.tryTake();
    ASSERT_TRUE(probe);
    ASSERT_TRUE(isEchoRequest(probe->bytes()));
    s.inject(echoReplyTo(probe->bytes()));
    loop.settle();
  }
};

TEST_F(SuperviseFixture, RefusesBadSetUpAndClosesTheDevice) {
  struct Case {
    const char* name;
    std::vector<IPAddr> assigned;
    bool withDial;
    std::function<void(RecoveryPolicy&)> change;
    std::string error;
  } cases[] = {
      {"no dial", {ip("10.77.0.9")}, false, {}, "recovery requires a dial function and assigned addresses"},
      {"no addresses", {}, true, {}, "recovery requires a dial function and assigned addresses"},
      {"loopback address", {ip("127.0.0.1")}, true, {}, "invalid assigned address"},
      {"zoned address", {ip("fe80::1%eth0")}, true, {}, "invalid assigned address"},
      {"mapped address", {ip("::ffff:10.0.0.1")}, true, {}, "invalid assigned address"},
      {"negative minimum", {ip("10.77.0.9")}, true, [](RecoveryPolicy& p) { p.minBackoff = -1ms; },
       "invalid reconnect backoff"},
      {"maximum below minimum", {ip("10.77.0.9")}, true, [](RecoveryPolicy& p) { p.minBackoff = 20s; },
       "invalid reconnect backoff"},
      {"start-up without verification", {ip("10.77.0.9")}, true, [](RecoveryPolicy& p) { p.startupTimeout = 30s; },
       "automatic startup needs a managed gateway"},
      {"start-up without a gateway", {ip("10.0.0.1"), ip("10.0.0.7")}, true,
       [](RecoveryPolicy& p) {
         p.startupTimeout = 30s;
         p.verifyPath = true;
       },
       "automatic startup needs a managed gateway"},
  };
  for (const auto& c : cases) {
    auto dev = std::make_shared<PipeEndpoint>();
    RecoveryPolicy p = policy();
    if (c.change) c.change(p);
    auto r = loop.spawn(Supervise(ctx, dev, c.assigned, c.withDial ? dial() : DialSession{}, p));
    ASSERT_TRUE(loop.until([&] { return r->has_value(); })) << c.name;
    ASSERT_FALSE(**r) << c.name;
    EXPECT_EQ((**r).error().text(), c.error) << c.name;
    EXPECT_TRUE(dev->isClosed()) << c.name;
  }
  auto none = loop.spawn(Supervise(ctx, nullptr, assigned, dial(), policy()));
  ASSERT_TRUE(loop.until([&] { return none->has_value(); }));
  EXPECT_EQ((**none).error().text(), "recovery requires a packet device");
  EXPECT_EQ(exit.dials(), 0);
}

TEST_F(SuperviseFixture, BackoffGrowsWithJitterAndAWakeResetsIt) {
  exit.steps = {Step{.err = Error::fromErrno(ECONNREFUSED, "dial tcp 192.0.2.1:443")}};
  start(policy());
  EXPECT_EQ(exit.dials(), 1);
  EXPECT_EQ(reports.back(), (Report{"backoff", "dial tcp 192.0.2.1:443: Connection refused"}));

  struct Range {
    Duration low, high;
  } ranges[] = {{250ms, 313ms}, {375ms, 625ms}, {750ms, 1250ms}, {1500ms, 2500ms}};
  for (const auto& r : ranges) {
    Duration waited = untilNextDial();
    EXPECT_GE(waited, r.low);
    EXPECT_LE(waited, r.high);
  }
  EXPECT_EQ(exit.dials(), 5);

  // A wake during the wait dials at once, and the next wait is short again.
  advance(100ms);
  (void)wake->offer(Wakeup{});
  loop.settle();
  EXPECT_EQ(exit.dials(), 6);
  Duration waited = untilNextDial();
  EXPECT_GE(waited, 250ms);
  EXPECT_LE(waited, 313ms);
  EXPECT_EQ(lastState(), "backoff");
}

TEST_F(SuperviseFixture, ASessionThatOutlivedTheMaximumResetsTheBackoff) {
  Error refused = Error::fromErrno(ECONNREFUSED, "dial");
  exit.steps = {Step{.err = refused}, Step{.err = refused}, Step{.err = refused}, Step{}, Step{.err = refused}};
  start(policy());
  for (int i = 0; i < 3; ++i) untilNextDial();
  ASSERT_EQ(exit.dials(), 4);
  EXPECT_EQ(lastState(), "online");
  advance(20s);
  (void)exit.last()->Close();  // the exit goes away after 20 s
  loop.settle();
  EXPECT_EQ(reports.back(), (Report{"backoff", "use of closed network connection"}));
  Duration waited = untilNextDial();
  EXPECT_GE(waited, 250ms);
  EXPECT_LE(waited, 313ms);
}

TEST_F(SuperviseFixture, APolicyRefusalBlocksUntilAWake) {
  exit.steps = {Step{.err = responseError(403)}};
  start(policy());
  EXPECT_EQ(reports, (std::vector<Report>{{"dialing", ""},
                                          {"blocked", "session policy rejected: admission denied (HTTP 403)"}}));
  advance(10min);
  EXPECT_EQ(exit.dials(), 1);
  (void)wake->offer(Wakeup{});
  loop.settle();
  EXPECT_EQ(exit.dials(), 2);
  EXPECT_EQ(lastState(), "blocked");
}

TEST_F(SuperviseFixture, WithoutVerificationASessionIsOnlineAtOnceAndCarriesOnlyItsOwnAddresses) {
  start(policy());
  EXPECT_EQ(reports, (std::vector<Report>{{"dialing", ""}, {"online", ""}}));
  auto s = exit.last();

  device->inject(ipPacket("10.77.0.9", "192.0.2.80", "up"));
  device->inject(ipPacket("10.77.0.7", "192.0.2.80", "spoofed"));
  s->inject(ipPacket("192.0.2.80", "10.77.0.9", "down"));
  s->inject(ipPacket("192.0.2.80", "10.77.0.8", "elsewhere"));
  loop.settle();
  auto up = sent(*s);
  ASSERT_EQ(up.size(), 1u);  // no probe without a reason for one
  EXPECT_EQ(tagOf(up[0].bytes()), "up");
  auto down = device->tryTake();
  ASSERT_TRUE(down);
  EXPECT_EQ(tagOf(down->bytes()), "down");
  EXPECT_FALSE(device->tryTake());
}

// A burst larger than the uplink queue waits in the device for a slow
// session writer instead of being dropped.
TEST_F(SuperviseFixture, ABurstWaitsInTheDeviceForASlowWriter) {
  exit.steps = {Step{.depth = 2}};
  start(policy());
  auto s = exit.last();
  // More than the uplink queue and the batch in the writer's hand.
  constexpr int kBurst = int(kSessionUplinkDepth + kPumpBatch) + 40;
  for (int i = 0; i < kBurst; ++i) device->inject(ipPacket("10.77.0.9", "192.0.2.80", std::to_string(i)));
  loop.settle();
  EXPECT_EQ(s->written(), 2u);
  EXPECT_GT(device->pending(), 0u) << "the reader took the whole burst";

  std::vector<std::string> got;
  for (int round = 0; round < 10 * kBurst && got.size() < std::size_t(kBurst); ++round) {
    while (auto p = s->tryTake()) got.push_back(tagOf(p->bytes()));
    loop.settle();
  }
  ASSERT_EQ(got.size(), std::size_t(kBurst));
  for (int i = 0; i < kBurst; ++i) EXPECT_EQ(got[std::size_t(i)], std::to_string(i));
}

TEST_F(SuperviseFixture, AWakeReplacesTheRunningSessionAtOnce) {
  start(policy());
  auto first = exit.last();
  (void)wake->offer(Wakeup{});
  loop.settle();
  EXPECT_TRUE(first->isClosed());
  EXPECT_EQ(exit.dials(), 2);
  EXPECT_EQ(reports, (std::vector<Report>{{"dialing", ""}, {"online", ""}, {"dialing", ""}, {"online", ""}}));

  // The replaced session's packets no longer reach the device.
  first->inject(ipPacket("192.0.2.80", "10.77.0.9", "stale"));
  exit.last()->inject(ipPacket("192.0.2.80", "10.77.0.9", "fresh"));
  loop.settle();
  auto down = device->tryTake();
  ASSERT_TRUE(down);
  EXPECT_EQ(tagOf(down->bytes()), "fresh");
  EXPECT_FALSE(device->tryTake());
}

TEST_F(SuperviseFixture, VerificationGivesUpASilentSessionAfterThreeProbes) {
  RecoveryPolicy p = policy();
  p.verifyPath = true;
  start(p);
  auto s = exit.last();
  EXPECT_EQ(reports, (std::vector<Report>{{"dialing", ""}}));
  advance(1s);
  advance(1s);
  advance(999ms);
  EXPECT_EQ(lastState(), "dialing");
  advance(1ms);
  EXPECT_EQ(reports.back(), (Report{"backoff", "authenticated tunnel returned no IP packets"}));
  EXPECT_TRUE(s->isClosed());
  auto probes = sent(*s);
  ASSERT_EQ(probes.size(), 3u);
  for (const auto& pr : probes) {
    EXPECT_TRUE(isEchoRequest(pr.bytes()));
    EXPECT_TRUE(std::ranges::equal(pr.bytes(), probes[0].bytes()));
  }
  auto addrs = packet::Addresses(probes[0].bytes());
  EXPECT_EQ(addrs->source, ip("10.77.0.9"));
  EXPECT_EQ(addrs->destination, ip("10.77.0.1"));
}

TEST_F(SuperviseFixture, VerificationGoesOnlineOnTheProbeReplyAndReportsItsLatency) {
  RecoveryPolicy p = policy();
  p.verifyPath = true;
  p.onPing = [this](Duration d, bool ok) { pings.emplace_back(d, ok); };
  start(p);
  auto s = exit.last();
  advance(40ms);
  answerProbe(*s);
  EXPECT_EQ(reports, (std::vector<Report>{{"dialing", ""}, {"online", ""}}));
  EXPECT_EQ(pings, (std::vector<std::pair<Duration, bool>>{{40ms, true}}));
  EXPECT_FALSE(device->tryTake()) << "the probe reply reached the device";

  // A session whose probe had to be resent reports no latency.
  (void)wake->offer(Wakeup{});
  loop.settle();
  auto second = exit.last();
  advance(1s);
  (void)second->tryTake();  // the first probe, unanswered
  answerProbe(*second);
  EXPECT_EQ(lastState(), "online");
  EXPECT_EQ(pings.back(), (std::pair<Duration, bool>{0ns, false}));
}

struct StallFixture : SuperviseFixture {
  std::shared_ptr<PipeEndpoint> s;
  void SetUp() override {
    RecoveryPolicy p = policy();
    p.verifyPath = true;
    start(p);
    s = exit.last();
    answerProbe(*s);
    ASSERT_EQ(lastState(), "online");
  }
  // One stall window with traffic going up and nothing coming back.
  void quietWindow() {
    advance(1s);
    device->inject(ipPacket("10.77.0.9", "192.0.2.80", "up"));
    loop.settle();
    advance(4s);
  }
  int probesSent() {
    int n = 0;
    for (auto& p : sent(*s)) n += isEchoRequest(p.bytes()) ? 1 : 0;
    return n;
  }
};

TEST_F(StallFixture, ThreeQuietWindowsStartACheckThatEndsASilentSession) {
  quietWindow();
  quietWindow();
  EXPECT_EQ(probesSent(), 0);
  quietWindow();
  EXPECT_EQ(probesSent(), 1);
  advance(3s);
  EXPECT_EQ(probesSent(), 1);
  EXPECT_EQ(lastState(), "online");
  advance(3s);
  EXPECT_EQ(reports.back(), (Report{"backoff", "authenticated tunnel returned no IP packets"}));
  EXPECT_TRUE(verdicts.empty()) << "an automatic check reported to OnPathCheck";
}

TEST_F(StallFixture, AnyPacketBackDuringTheCheckKeepsTheSession) {
  for (int i = 0; i < 3; ++i) quietWindow();
  EXPECT_EQ(probesSent(), 1);
  advance(4s);
  s->inject(ipPacket("192.0.2.80", "10.77.0.9", "late answer"));
  loop.settle();
  advance(10s);
  EXPECT_EQ(lastState(), "online");
  EXPECT_EQ(exit.dials(), 1);
}

TEST_F(StallFixture, TrafficBothWaysOrNoneIsNotAStall) {
  for (int i = 0; i < 6; ++i) {
    quietWindow();
    if (i % 2 == 0) {
      s->inject(ipPacket("192.0.2.80", "10.77.0.9", "answer"));
      loop.settle();
    }
  }
  advance(60s);  // idle: nothing went up either
  EXPECT_EQ(probesSent(), 0);
  EXPECT_EQ(exit.dials(), 1);
}

// A session writer that stops taking packets leaves the device reader
// waiting with a full queue: that counts as traffic going up, so the stall
// check ends the session, and the reader goes on with the next one.
TEST_F(SuperviseFixture, AWriterThatTakesNothingIsAStall) {
  exit.steps = {Step{.depth = 1}, Step{}};
  RecoveryPolicy p = policy();
  p.verifyPath = true;
  start(p);
  auto stuck = exit.last();
  answerProbe(*stuck);
  ASSERT_EQ(lastState(), "online");

  for (int i = 0; i < 30; ++i) device->inject(ipPacket("10.77.0.9", "192.0.2.80", "up"));
  loop.settle();
  for (int i = 0; i < 21; ++i) advance(1s);
  EXPECT_EQ(reports.back(), (Report{"backoff", "authenticated tunnel returned no IP packets"}));
  EXPECT_TRUE(stuck->isClosed());

  untilNextDial();
  auto next = exit.last();
  ASSERT_NE(next, stuck);
  answerProbe(*next);
  ASSERT_EQ(lastState(), "online");
  device->inject(ipPacket("10.77.0.9", "192.0.2.80", "after"));
  loop.settle();
  bool arrived = false;
  for (auto& pkt : sent(*next)) arrived = arrived || tagOf(pkt.bytes()) == "after";
  EXPECT_TRUE(arrived);
}

// The device pumps on loops of their own, as the client command runs them.
struct DeviceLoopFixture : SuperviseFixture {
  LoopThread reader;
  LoopThread writer;
};

TEST_F(DeviceLoopFixture, PacketsCrossBetweenTheDeviceLoopAndTheSessionLoopInOrder) {
  RecoveryPolicy p = policy();
  p.deviceReaderLoop = reader.executor();
  p.deviceWriterLoop = writer.executor();
  start(p);
  ASSERT_TRUE(loop.until([&] { return exit.last() != nullptr; }));
  auto s = exit.last();
  constexpr int kPackets = 2000;
  std::vector<std::string> up, down;
  int sentUp = 0, sentDown = 0;
  ASSERT_TRUE(loop.until([&] {
    while (sentUp < kPackets && device->inject(ipPacket("10.77.0.9", "192.0.2.80", std::to_string(sentUp)))) ++sentUp;
    while (sentDown < kPackets && s->inject(ipPacket("192.0.2.80", "10.77.0.9", std::to_string(sentDown)))) ++sentDown;
    while (auto q = s->tryTake()) up.push_back(tagOf(q->bytes()));
    while (auto q = device->tryTake()) down.push_back(tagOf(q->bytes()));
    return up.size() == std::size_t(kPackets) && down.size() == std::size_t(kPackets);
  }, 10000ms)) << up.size() << " up, " << down.size() << " down";
  for (int i = 0; i < kPackets; ++i) {
    ASSERT_EQ(up[std::size_t(i)], std::to_string(i));
    ASSERT_EQ(down[std::size_t(i)], std::to_string(i));
  }
}

TEST_F(SuperviseFixture, ARequestedCheckOfAGatewayThatNeverAnsweredIsUnsupported) {
  RecoveryPolicy p = policy();
  p.checkPath = std::make_shared<SignalQueue>(1);
  start(p);
  EXPECT_EQ(lastState(), "online");
  auto s = exit.last();
  EXPECT_EQ(sent(*s).size(), 1u);  // the session's first probe
  (void)p.checkPath->offer(Wakeup{});
  loop.settle();
  EXPECT_EQ(verdicts, std::vector<std::string>{"unsupported"});
  EXPECT_TRUE(sent(*s).empty());
}

TEST_F(SuperviseFixture, ARequestedCheckOfAnAnsweringGatewayIsHealthy) {
  RecoveryPolicy p = policy();
  p.checkPath = std::make_shared<SignalQueue>(1);
  start(p);
  auto s = exit.last();
  answerProbe(*s);
  (void)p.checkPath->offer(Wakeup{});
  loop.settle();
  auto probe = s->tryTake();
  ASSERT_TRUE(probe);
  s->inject(echoReplyTo(probe->bytes()));
  loop.settle();
  EXPECT_EQ(verdicts, std::vector<std::string>{"healthy"});

  // Unresponsive without verification: the session is dropped and redialled
  // at once, no fault.
  (void)p.checkPath->offer(Wakeup{});
  loop.settle();
  advance(3s);
  advance(3s);
  EXPECT_EQ(verdicts, (std::vector<std::string>{"healthy", "unresponsive"}));
  EXPECT_EQ(exit.dials(), 2);
  EXPECT_EQ(lastState(), "online");
}

TEST_F(SuperviseFixture, AStartUpThatNeverGetsOnlineIsBlockedAtTheDeadline) {
  exit.steps = {Step{.hang = true}};
  RecoveryPolicy p = policy();
  p.verifyPath = true;
  p.startupTimeout = 30s;
  start(p);
  advance(29999ms);
  EXPECT_EQ(reports, (std::vector<Report>{{"dialing", ""}}));
  advance(1ms);
  EXPECT_EQ(reports.back(), (Report{"blocked", "context deadline exceeded"}));
  advance(10min);
  EXPECT_EQ(exit.dials(), 1);
  EXPECT_FALSE(result->has_value()) << "blocked for good waits for the end of the context";
}

TEST_F(SuperviseFixture, ADownHostNetworkWaitsForItsChangeSignal) {
  bool up = false;
  Context changed = Context::background().child();
  RecoveryPolicy p = policy();
  p.physicalNetwork = [&] { return NetworkState{up, changed}; };
  start(p);
  EXPECT_EQ(reports, (std::vector<Report>{{"offline", ""}}));
  advance(1min);
  EXPECT_EQ(exit.dials(), 0);

  up = true;
  Context fired = changed;
  changed = Context::background().child();
  fired.cancel();
  loop.settle();
  EXPECT_EQ(exit.dials(), 1);
  EXPECT_EQ(lastState(), "online");

  // A change while online replaces the session at once, without fault.
  fired = changed;
  changed = Context::background().child();
  fired.cancel();
  loop.settle();
  EXPECT_EQ(exit.dials(), 2);
  EXPECT_TRUE(exit.sessions[0]->isClosed());
}

TEST_F(SuperviseFixture, AFailedDeviceEndsSupervisionWithItsError) {
  start(policy());
  auto s = exit.last();
  (void)device->Close();
  ASSERT_TRUE(loop.until([&] { return result->has_value(); }));
  ASSERT_FALSE(**result);
  EXPECT_EQ((**result).error(), marlevo::errs::closed());
  EXPECT_TRUE(s->isClosed());
}

TEST_F(SuperviseFixture, CancellationEndsSupervisionAndClosesTheDevice) {
  start(policy());
  ctx.cancel();
  ASSERT_TRUE(loop.until([&] { return result->has_value(); }));
  EXPECT_EQ((**result).error(), marlevo::errs::canceled());
  EXPECT_TRUE(device->isClosed());
  EXPECT_TRUE(exit.last()->isClosed());
}

TEST(Backoff, DrawsWithinAQuarterAndDoublesUpToTheMaximum) {
  Backoff b(250ms, 15s);
  std::vector<std::pair<Duration, Duration>> want{
      {250ms, 312500us}, {375ms, 625ms}, {750ms, 1250ms}, {1500ms, 2500ms}, {3s, 5s}, {6s, 10s}, {11250ms, 15s},
      {11250ms, 15s}};
  for (auto [low, high] : want) {
    EXPECT_EQ(b.range(), std::make_pair(low, high));
    Duration d = b.next(0s);
    EXPECT_GE(d, low);
    EXPECT_LE(d, high);
  }
  b.next(15s);  // a session that lived the maximum starts over
  EXPECT_EQ(b.current(), 500ms);
}

}  // namespace
}  // namespace marlevo::client
