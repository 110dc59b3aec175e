#include "netdev/router.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "netdev/pipe.hpp"
#include "support.hpp"

namespace marlevo::netdev {
namespace {

using namespace testing;

// A device or session whose writes can be held at the door: with `gated`
// set, each write waits for one permit. Every write is recorded (by tag) the
// moment the writer hands the packet over, before the gate.
class GatedEndpoint : public PipeEndpoint, public carrier::DownlinkDropCounter {
 public:
  explicit GatedEndpoint(std::size_t mtu = 65535) : PipeEndpoint(1024, mtu) {}

  bool gated = false;
  Channel<int> permits{100000};
  std::vector<std::string> handed;
  std::shared_ptr<std::atomic<std::uint64_t>> drops = std::make_shared<std::atomic<std::uint64_t>>(0);

  void release(int n = 1) {
    for (int i = 0; i < n; ++i) (void)permits.offer(1);
  }

  asio::awaitable<Status> WritePacket(std::span<const std::uint8_t> p) override {
    handed.push_back(tagOf(p));
    if (gated) {
      // (no co_await inside && : g++ 12 miscompiles it)
      auto permit = co_await permits.pop();
      if (!permit) co_return fail(marlevo::errs::closed());
    }
    co_return co_await PipeEndpoint::WritePacket(p);
  }
  Status Close() override {
    permits.close();
    return PipeEndpoint::Close();
  }
  std::shared_ptr<std::atomic<std::uint64_t>> DownlinkQueueDropCounter() override { return drops; }
};

std::vector<std::string> takeAll(PipeEndpoint& ep) {
  std::vector<std::string> out;
  while (auto p = ep.tryTake()) out.push_back(tagOf(p->bytes()));
  return out;
}

const OwnerTable kOwners = {
    {"a", {ip("10.0.0.2"), ip("fd00::2")}},
    {"b", {ip("10.0.0.3")}},
    {"c", {ip("10.0.0.4")}},
    {"d", {ip("10.0.0.5")}},
};

struct RouterFixture : ::testing::Test {
  Loop loop;  // first: outlives everything that may hold a parked task
  std::shared_ptr<GatedEndpoint> device = std::make_shared<GatedEndpoint>();
  std::shared_ptr<Router> router;
  Context ctx = Context::background().child();
  std::map<std::string, std::shared_ptr<GatedEndpoint>> eps;
  std::map<std::string, std::shared_ptr<std::optional<Status>>> served;
  std::shared_ptr<std::optional<Status>> run;

  void SetUp() override {
    auto r = NewRouterWithDownlink(device, kOwners, kServerDownlinkDepthForTests);
    ASSERT_TRUE(r) << r.error().text();
    router = *r;
  }
  void TearDown() override {
    ctx.cancel();
    loop.until([&] {
      for (auto& [n, s] : served)
        if (!*s) return false;
      return !run || run->has_value();
    });
  }

  static constexpr int kServerDownlinkDepthForTests = 128;

  std::shared_ptr<GatedEndpoint> serve(const std::string& name) { return serve(name, ctx); }
  std::shared_ptr<GatedEndpoint> serve(const std::string& name, const Context& c) {
    auto ep = std::make_shared<GatedEndpoint>();
    eps[name] = ep;
    served[name] = loop.spawn(router->Serve(c, name, ep));
    loop.settle();
    return ep;
  }
  void start() {
    run = loop.spawn(router->Run(ctx));
    loop.settle();
  }
  // One packet per device write and an uplink queue of four: each step of
  // the rotation and of the back-pressure shows on its own.
  void perPacket() {
    std::vector<DeviceQueue> queues;
    queues.push_back({device, std::nullopt});
    router = *NewRouter(std::move(queues), kOwners, {kServerDownlinkDepthForTests, 4, 1});
  }
};

TEST(RouterConstruction, RefusesBadTables) {
  auto dev = std::make_shared<PipeEndpoint>();
  struct Case {
    const char* name;
    carrier::EndpointPtr device;
    OwnerTable owners;
    int depth;
    std::string error;
  } cases[] = {
      {"no device", nullptr, kOwners, 128, "router requires a device and at least one peer"},
      {"no peers", dev, {}, 128, "router requires a device and at least one peer"},
      {"depth 0", dev, kOwners, 0, "downlink queue depth must be positive"},
      {"empty name", dev, {{"", {ip("10.0.0.2")}}}, 128, "peer requires an identity and at least one address"},
      {"no addresses", dev, {{"a", {}}}, 128, "peer requires an identity and at least one address"},
      {"loopback", dev, {{"a", {ip("127.0.0.1")}}}, 128, "invalid peer tunnel address \"127.0.0.1\""},
      {"link-local", dev, {{"a", {ip("fe80::1")}}}, 128, "invalid peer tunnel address \"fe80::1\""},
      {"mapped", dev, {{"a", {ip("::ffff:10.0.0.1")}}}, 128, "invalid peer tunnel address \"::ffff:10.0.0.1\""},
      {"shared address", dev, {{"a", {ip("10.0.0.2")}}, {"b", {ip("10.0.0.2")}}}, 128,
       "duplicate tunnel address 10.0.0.2"},
  };
  for (const auto& c : cases) {
    auto r = NewRouterWithDownlink(c.device, c.owners, c.depth);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
  }
  auto ok = NewRouterWithDownlink(dev, kOwners, 128);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)->DownlinkQueueDepth(), 128);
}

TEST_F(RouterFixture, DownlinkGoesOnlyToARegisteredOwnerFromOutside) {
  auto a = serve("a");
  start();
  device->inject(ipPacket("8.8.8.8", "10.0.0.2", "to-a"));
  device->inject(ipPacket("8.8.8.8", "10.0.0.3", "to-b-unregistered"));
  device->inject(ipPacket("10.0.0.3", "10.0.0.2", "tunnel-to-tunnel"));
  device->inject(ipPacket("8.8.8.8", "10.0.0.99", "nobody"));
  carrier::Packet junk = ipPacket("8.8.8.8", "10.0.0.2", "bad-length");
  junk.resize(junk.size() - 1);
  device->inject(std::move(junk));
  device->inject(ipPacket("2001:db8::1", "fd00::2", "to-a-v6"));
  loop.settle();
  EXPECT_EQ(takeAll(*a), (std::vector<std::string>{"to-a", "to-a-v6"}));
}

TEST_F(RouterFixture, UplinkKeepsOnlyOwnSourcesToOutsideAddresses) {
  auto a = serve("a");
  start();
  for (auto [src, dst, tag] : std::initializer_list<std::tuple<const char*, const char*, const char*>>{
           {"10.0.0.2", "8.8.8.8", "ok-v4"},
           {"10.0.0.3", "8.8.8.8", "b-source"},
           {"10.0.0.77", "8.8.8.8", "unowned-source"},
           {"10.0.0.2", "10.0.0.3", "to-b"},
           {"10.0.0.2", "224.0.0.1", "multicast"},
           {"10.0.0.2", "127.0.0.1", "loopback"},
           {"10.0.0.2", "255.255.255.255", "broadcast"},
           {"fd00::2", "2001:db8::1", "ok-v6"},
       }) {
    a->inject(ipPacket(src, dst, tag));
  }
  loop.settle();
  EXPECT_EQ(takeAll(*device), (std::vector<std::string>{"ok-v4", "ok-v6"}));
}

TEST_F(RouterFixture, SessionsTakeTurnsOnePacketEach) {
  const char* addrs[] = {"10.0.0.2", "10.0.0.3", "10.0.0.4"};
  const char* names[] = {"a", "b", "c"};
  for (int i = 0; i < 3; ++i) {
    auto ep = serve(names[i]);
    for (int n = 1; n <= 3; ++n) ep->inject(ipPacket(addrs[i], "8.8.8.8", names[i] + std::to_string(n)));
    loop.settle();  // each becomes ready in turn: a, b, c
  }
  start();
  EXPECT_EQ(takeAll(*device), (std::vector<std::string>{"a1", "b1", "c1", "a2", "b2", "c2", "a3", "b3", "c3"}));
}

TEST_F(RouterFixture, ASessionReadyMidCycleJoinsAtItsEnd) {
  perPacket();
  device->gated = true;
  const char* addrs[] = {"10.0.0.2", "10.0.0.3", "10.0.0.4"};
  const char* names[] = {"a", "b", "c"};
  for (int i = 0; i < 3; ++i) {
    auto ep = serve(names[i]);
    for (int n = 1; n <= 2; ++n) ep->inject(ipPacket(addrs[i], "8.8.8.8", names[i] + std::to_string(n)));
    loop.settle();
  }
  start();
  ASSERT_EQ(device->handed, (std::vector<std::string>{"a1"}));  // held at the gate
  auto d = serve("d");
  d->inject(ipPacket("10.0.0.5", "8.8.8.8", "d1"));
  d->inject(ipPacket("10.0.0.5", "8.8.8.8", "d2"));
  loop.settle();
  device->release(100);
  loop.settle();
  EXPECT_EQ(device->handed, (std::vector<std::string>{"a1", "b1", "c1", "a2", "d1", "b2", "c2", "d2"}));
}

TEST_F(RouterFixture, FullDownlinkQueueDropsAndCountsNewestPackets) {
  auto a = serve("a");
  a->gated = true;  // the session does not drain
  start();
  device->inject(ipPacket("8.8.8.8", "10.0.0.2", "0"));
  loop.settle();
  ASSERT_EQ(a->handed.size(), 1u);  // held by the session writer; the queue is empty
  for (int i = 1; i <= 128; ++i) device->inject(ipPacket("8.8.8.8", "10.0.0.2", std::to_string(i)));
  loop.settle();
  EXPECT_EQ(a->drops->load(), 0u);
  device->inject(ipPacket("8.8.8.8", "10.0.0.2", "129"));
  loop.settle();
  EXPECT_EQ(a->drops->load(), 1u);

  a->release(200);
  loop.settle();
  auto got = takeAll(*a);
  ASSERT_EQ(got.size(), 129u);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], std::to_string(i));
}

TEST_F(RouterFixture, SlowDeviceThrottlesTheSendingSession) {
  perPacket();
  device->gated = true;
  auto a = serve("a");
  start();
  for (int i = 0; i < 20; ++i) a->inject(ipPacket("10.0.0.2", "8.8.8.8", std::to_string(i)));
  loop.settle();
  // One at the device's gate, four in the uplink queue, one in the reader's
  // hand waiting for room; the rest stay unread.
  EXPECT_EQ(device->handed.size(), 1u);
  EXPECT_EQ(a->pending(), 20u - 1 - 4 - 1);
  device->release(20);
  loop.settle();
  auto got = takeAll(*device);
  ASSERT_EQ(got.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(got[std::size_t(i)], std::to_string(i));
}

TEST_F(RouterFixture, OversizedPacketsAreDroppedAndTrafficGoesOn) {
  device = std::make_shared<GatedEndpoint>(1280);
  router = *NewRouterWithDownlink(device, kOwners, 128);
  auto a = std::make_shared<PipeEndpoint>(64, 1280);
  served["a"] = loop.spawn(router->Serve(ctx, "a", a));
  start();
  a->inject(ipPacket("10.0.0.2", "8.8.8.8", "big-up", 1400));
  a->inject(ipPacket("10.0.0.2", "8.8.8.8", "small-up"));
  device->inject(ipPacket("8.8.8.8", "10.0.0.2", "big-down", 1400));
  device->inject(ipPacket("8.8.8.8", "10.0.0.2", "small-down"));
  loop.settle();
  EXPECT_EQ(takeAll(*device), (std::vector<std::string>{"small-up"}));
  EXPECT_EQ(takeAll(*a), (std::vector<std::string>{"small-down"}));
  EXPECT_FALSE(*run);
  EXPECT_FALSE(*served["a"]);
}

TEST_F(RouterFixture, RegistrationRefusalsCloseTheEndpoint) {
  Context first = ctx.child();
  auto a = serve("a", first);
  auto again = serve("a");
  ASSERT_TRUE(*served["a"]);
  EXPECT_EQ((*served["a"])->error().text(), "peer already has an active session");
  EXPECT_TRUE(again->isClosed());
  EXPECT_FALSE(a->isClosed());

  auto stranger = serve("zed");
  ASSERT_TRUE(*served["zed"]);
  EXPECT_EQ((*served["zed"])->error().text(), "unknown peer");
  EXPECT_TRUE(stranger->isClosed());

  // When the first session ends, the name is free again.
  first.cancel();
  loop.settle();
  EXPECT_TRUE(a->isClosed());
  auto b = serve("a");
  EXPECT_FALSE(*served["a"]);
  EXPECT_FALSE(b->isClosed());
}

TEST_F(RouterFixture, EndOfRunStopsEverySessionBeforeRunReturns) {
  auto a = serve("a");
  auto b = serve("b");
  Context runCtx = ctx.child();
  run = loop.spawn(router->Run(runCtx));
  loop.settle();
  std::vector<std::string> order;
  auto watch = [&] {
    for (auto& [n, s] : served)
      if (*s && std::find(order.begin(), order.end(), n) == order.end()) order.push_back(n);
    if (*run && std::find(order.begin(), order.end(), "run") == order.end()) order.push_back("run");
  };
  runCtx.cancel();
  ASSERT_TRUE(loop.until([&] {
    watch();
    return run->has_value();
  }));
  EXPECT_EQ(order.back(), "run");
  EXPECT_EQ((*run)->error().text(), "context canceled");
  for (auto name : {"a", "b"}) {
    ASSERT_TRUE(*served[name]) << name;
    EXPECT_TRUE(is((*served[name])->error(), errs::routerStopped())) << name;
    EXPECT_TRUE(eps[name]->isClosed()) << name;
  }
  EXPECT_TRUE(device->isClosed());

  auto late = serve("c");
  EXPECT_TRUE(is((*served["c"])->error(), errs::routerStopped()));
  EXPECT_TRUE(late->isClosed());
  auto second = loop.spawn(router->Run(ctx));
  loop.settle();
  ASSERT_TRUE(*second);
  EXPECT_EQ((*second)->error().text(), "router already started");
}

TEST_F(RouterFixture, DeviceFailureEndsTheRouter) {
  auto a = serve("a");
  start();
  (void)device->Close();  // the next read fails
  ASSERT_TRUE(loop.until([&] { return run->has_value(); }));
  EXPECT_TRUE(is((*run)->error(), marlevo::errs::closed()));
  EXPECT_TRUE(is((*served["a"])->error(), errs::routerStopped()));
}

TEST_F(RouterFixture, SessionEndLeavesTheRouterRunning) {
  Context sessionCtx = ctx.child();
  auto a = serve("a", sessionCtx);
  auto b = serve("b");
  start();
  sessionCtx.cancel();
  loop.settle();
  ASSERT_TRUE(*served["a"]);
  EXPECT_EQ((*served["a"])->error().text(), "context canceled");
  EXPECT_TRUE(a->isClosed());
  b->inject(ipPacket("10.0.0.3", "8.8.8.8", "still-routing"));
  device->inject(ipPacket("8.8.8.8", "10.0.0.2", "to-gone-a"));
  device->inject(ipPacket("8.8.8.8", "10.0.0.3", "to-b"));
  loop.settle();
  EXPECT_EQ(takeAll(*device), (std::vector<std::string>{"still-routing"}));
  EXPECT_EQ(takeAll(*b), (std::vector<std::string>{"to-b"}));
  EXPECT_FALSE(*run);
}

// An endpoint that reads and writes in batches, recording each write's size.
class BatchEndpoint : public GatedEndpoint, public carrier::BatchReader, public carrier::BatchWriter {
 public:
  std::vector<std::size_t> writes;
  asio::awaitable<Status> ReadPackets(std::vector<carrier::Packet>& out, std::size_t max) override {
    auto p = co_await ReadPacket();
    if (!p) co_return fail(p.error());
    out.push_back(std::move(*p));
    while (out.size() < max && pending() > 0) {
      auto more = co_await ReadPacket();
      if (!more) break;
      out.push_back(std::move(*more));
    }
    co_return Status{};
  }
  asio::awaitable<Result<carrier::BatchSent>> WritePackets(std::span<carrier::Packet> packets) override {
    writes.push_back(packets.size());
    carrier::BatchSent sent;
    for (auto& p : packets) {
      auto st = co_await WritePacket(p.bytes());
      if (!st) co_return fail(st.error());
      ++sent.packets;
      sent.bytes += p.size();
    }
    co_return sent;
  }
};

TEST(RouterBatches, OneDeviceWriteTakesTheSessionsInTurnAndOneSessionWriteTakesItsQueue) {
  Loop loop;
  auto device = std::make_shared<BatchEndpoint>();
  std::vector<DeviceQueue> queues;
  queues.push_back({device, std::nullopt});
  auto router = *NewRouter(std::move(queues), kOwners, {128, 64, 8});
  Context ctx = Context::background().child();
  std::map<std::string, std::shared_ptr<BatchEndpoint>> eps;
  std::vector<std::shared_ptr<std::optional<Status>>> served;
  for (auto [name, addr] : {std::pair{"a", "10.0.0.2"}, std::pair{"b", "10.0.0.3"}}) {
    eps[name] = std::make_shared<BatchEndpoint>();
    served.push_back(loop.spawn(router->Serve(ctx, name, eps[name])));
    for (int n = 1; n <= 6; ++n) eps[name]->inject(ipPacket(addr, "8.8.8.8", name + std::to_string(n)));
    loop.settle();
  }
  for (int n = 1; n <= 10; ++n) device->inject(ipPacket("8.8.8.8", "10.0.0.2", "d" + std::to_string(n)));
  auto run = loop.spawn(router->Run(ctx));
  loop.settle();
  EXPECT_EQ(takeAll(*device), (std::vector<std::string>{"a1", "b1", "a2", "b2", "a3", "b3", "a4", "b4", "a5", "b5",
                                                       "a6", "b6"}));
  EXPECT_EQ(device->writes, (std::vector<std::size_t>{8, 4}));
  EXPECT_EQ(takeAll(*eps["a"]).size(), 10u);
  EXPECT_EQ(eps["a"]->writes, (std::vector<std::size_t>{8, 2}));
  ctx.cancel();
  loop.until([&] { return run->has_value(); });
}

TEST(RouterBatches, AFullUplinkQueueHoldsTheSessionBack) {
  Loop loop;
  auto device = std::make_shared<GatedEndpoint>();
  device->gated = true;
  auto router = *NewRouterWithDownlink(device, kOwners, 128);
  Context ctx = Context::background().child();
  auto a = std::make_shared<GatedEndpoint>();
  auto served = loop.spawn(router->Serve(ctx, "a", a));
  auto run = loop.spawn(router->Run(ctx));
  loop.settle();
  constexpr std::size_t kSent = 200;
  for (std::size_t i = 0; i < kSent; ++i) a->inject(ipPacket("10.0.0.2", "8.8.8.8", std::to_string(i)));
  loop.settle();
  // One batch in the device writer's hand (the first at the gate), a full
  // queue behind it, one in the session reader's hand; the rest unread.
  EXPECT_EQ(device->handed.size(), 1u);
  EXPECT_EQ(a->pending(), kSent - kRouterBatch - kRouterUplinkDepth - 1);
  device->release(int(kSent));
  loop.settle();
  auto got = takeAll(*device);
  ASSERT_EQ(got.size(), kSent);
  for (std::size_t i = 0; i < kSent; ++i) EXPECT_EQ(got[i], std::to_string(i));
  ctx.cancel();
  loop.until([&] { return run->has_value() && served->has_value(); });
}

// A device of several queues, each on a loop of its own: a session served on
// a queue's loop writes to that queue, a packet read from any queue reaches
// its session, and the end of the run closes every queue.
TEST(RouterQueues, ASessionWritesToTheQueueOfItsLoopAndHearsFromAll) {
  Loop l0, l1;
  auto q0 = std::make_shared<PipeEndpoint>(), q1 = std::make_shared<PipeEndpoint>();
  std::vector<DeviceQueue> queues;
  queues.push_back({q0, l0.ex()});
  queues.push_back({q1, l1.ex()});
  auto router = *NewRouter(std::move(queues), kOwners);
  EXPECT_EQ(router->queues(), 2u);
  Context ctx = Context::background().child();
  auto a = std::make_shared<PipeEndpoint>(), b = std::make_shared<PipeEndpoint>();
  auto run = l0.spawn(router->Run(ctx));
  auto sa = l0.spawn(router->Serve(ctx, "a", a));
  auto sb = l1.spawn(router->Serve(ctx, "b", b));
  auto settle = [&] {
    for (int i = 0; i < 5; ++i) {
      l0.settle();
      l1.settle();
    }
  };
  settle();
  a->inject(ipPacket("10.0.0.2", "8.8.8.8", "from-a"));
  b->inject(ipPacket("10.0.0.3", "8.8.8.8", "from-b"));
  q1->inject(ipPacket("8.8.8.8", "10.0.0.2", "to-a-via-1"));
  q0->inject(ipPacket("8.8.8.8", "10.0.0.3", "to-b-via-0"));
  settle();
  EXPECT_EQ(takeAll(*q0), (std::vector<std::string>{"from-a"}));
  EXPECT_EQ(takeAll(*q1), (std::vector<std::string>{"from-b"}));
  EXPECT_EQ(takeAll(*a), (std::vector<std::string>{"to-a-via-1"}));
  EXPECT_EQ(takeAll(*b), (std::vector<std::string>{"to-b-via-0"}));
  ctx.cancel();
  for (int i = 0; i < 200 && !(run->has_value() && sa->has_value() && sb->has_value()); ++i) {
    l0.io.restart();
    l0.io.run_one_for(1ms);
    l1.settle();
  }
  ASSERT_TRUE(run->has_value());
  EXPECT_TRUE(q0->isClosed());
  EXPECT_TRUE(q1->isClosed());
  EXPECT_TRUE(is((*sb)->error(), errs::routerStopped()) || is((*sb)->error(), marlevo::errs::canceled()) ||
              (*sb)->error().text() == "context canceled");
}

// Sessions on their own event loops, the router on another: every uplink
// packet arrives once and in its session's order; every downlink packet is
// delivered in order or counted as dropped.
TEST(RouterThreads, ManyLoopsKeepOrderAndAccount) {
  constexpr int kSessions = 8, kPackets = 3000;
  OwnerTable owners;
  for (int i = 0; i < kSessions; ++i) owners["s" + std::to_string(i)] = {ip("10.1.0." + std::to_string(i + 2))};
  auto device = std::make_shared<PipeEndpoint>(1 << 16);
  auto router = *NewRouterWithDownlink(device, owners, 128);

  std::vector<std::unique_ptr<asio::io_context>> loops;
  for (int i = 0; i < 4; ++i) loops.push_back(std::make_unique<asio::io_context>());
  std::vector<std::shared_ptr<GatedEndpoint>> eps;
  Context ctx = Context::background().child();
  std::atomic<int> ended{0};
  Status runResult;
  asio::co_spawn(*loops[0], router->Run(ctx), [&](std::exception_ptr, Status s) {
    runResult = s;
    ended++;
  });
  for (int i = 0; i < kSessions; ++i) {
    eps.push_back(std::make_shared<GatedEndpoint>());
    asio::co_spawn(*loops[std::size_t(1 + i % 3)], router->Serve(ctx, "s" + std::to_string(i), eps.back()),
                   [&](std::exception_ptr, Status) { ended++; });
  }
  std::vector<std::thread> threads;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& l : loops) guards.push_back(asio::make_work_guard(*l));
  for (auto& l : loops) threads.emplace_back([&l] { l->run(); });

  // Every session is registered once a packet reaches it.
  for (int s = 0; s < kSessions; ++s) {
    std::string addr = "10.1.0." + std::to_string(s + 2);
    auto until = std::chrono::steady_clock::now() + 10s;
    bool reached = false;
    while (!reached && std::chrono::steady_clock::now() < until) {
      device->inject(ipPacket("8.8.4.4", addr, "-1"));  // not counted below
      std::this_thread::sleep_for(1ms);
      while (auto p = eps[std::size_t(s)]->tryTake()) reached = true;
    }
    ASSERT_TRUE(reached) << s;
  }

  // Feed both directions from this thread.
  std::vector<int> upSeen(kSessions, 0), downNext(kSessions, 0);
  std::vector<std::vector<int>> down(kSessions);
  auto collect = [&] {
    while (auto p = device->tryTake()) {
      auto addrs = packet::Addresses(p->bytes());
      int s = addrs->source.as4()[3] - 2;
      int seq = std::stoi(tagOf(p->bytes()));
      EXPECT_EQ(seq, upSeen[std::size_t(s)]) << "session " << s;
      upSeen[std::size_t(s)] = seq + 1;
    }
    for (int s = 0; s < kSessions; ++s)
      while (auto p = eps[std::size_t(s)]->tryTake()) {
        int seq = std::stoi(tagOf(p->bytes()));
        if (seq >= 0) down[std::size_t(s)].push_back(seq);
      }
  };
  for (int n = 0; n < kPackets; ++n) {
    for (int s = 0; s < kSessions; ++s) {
      std::string addr = "10.1.0." + std::to_string(s + 2);
      while (!eps[std::size_t(s)]->inject(ipPacket(addr, "8.8.8.8", std::to_string(n)))) collect();
      while (!device->inject(ipPacket("8.8.4.4", addr, std::to_string(n)))) collect();
    }
    if (n % 64 == 0) collect();
  }
  auto deadline = std::chrono::steady_clock::now() + 20s;
  auto complete = [&] {
    for (int s = 0; s < kSessions; ++s) {
      if (upSeen[std::size_t(s)] != kPackets) return false;
      if (down[std::size_t(s)].size() + eps[std::size_t(s)]->drops->load() != std::size_t(kPackets)) return false;
    }
    return true;
  };
  while (!complete() && std::chrono::steady_clock::now() < deadline) {
    collect();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(complete());
  for (int s = 0; s < kSessions; ++s) {
    EXPECT_EQ(upSeen[std::size_t(s)], kPackets) << s;
    EXPECT_EQ(down[std::size_t(s)].size() + eps[std::size_t(s)]->drops->load(), std::size_t(kPackets))
        << s << " pending " << eps[std::size_t(s)]->pending()
        << " drops " << eps[std::size_t(s)]->drops->load();
  }
  for (int s = 0; s < kSessions; ++s) {
    EXPECT_TRUE(std::is_sorted(down[std::size_t(s)].begin(), down[std::size_t(s)].end())) << s;
  }
  ctx.cancel();
  while (ended.load() < kSessions + 1) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(runResult.error().text(), "context canceled");
  guards.clear();
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace marlevo::netdev
