// Packet router throughput over in-memory endpoints, measured side by side
// with a bare queue hand-off (one task reading an endpoint into a bounded
// channel as deep as the router's queue on that path, another writing it
// out) on the same event loop, with the same endpoints and packets. Counters:
//   router_pps, baseline_pps  packets per second of each
//   ratio                     router_pps / baseline_pps
//   allocs_per_packet         heap allocations per routed packet in steady state
// and, for the fairness run, max_unfairness: the largest relative deviation
// of one of 8 equally busy sessions from its fair share of the device.


#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <new>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/channel.hpp"
#include "core/signal.hpp"
#include "netdev/constants.hpp"
#include "netdev/router.hpp"
#include "packet/packet.hpp"
#include "support/allocations.hpp"

// Every heap allocation of the process, to show that routing needs none.
using marlevo::bench::allocations;

namespace marlevo::netdev {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

IPAddr v4(std::uint32_t host) { return IPAddr::v4(host); }
constexpr std::uint32_t kFirstSession = 0x0a010002;  // 10.1.0.2
const IPAddr kInternet = IPAddr::v4(8, 8, 8, 8);

using Packets = std::vector<std::vector<std::uint8_t>>;

std::vector<std::uint8_t> packetBytes(const IPAddr& src, const IPAddr& dst) {
  std::vector<std::uint8_t> payload(40, 0xab);  // a 60-byte packet
  return *packet::Datagram(src, dst, 17, payload);
}

// Hands out copies of its packets (one copy, as a kernel read makes) while
// it has budget; parks when the budget is spent.
class Source final : public carrier::Endpoint {
 public:
  explicit Source(Packets packets) : packets_(std::move(packets)) {}
  void add(std::uint64_t n) {
    budget_ += n;
    more_.notify();
  }
  asio::awaitable<Result<carrier::Packet>> ReadPacket() override {
    while (budget_ == 0) {
      bool ok = co_await more_.wait();
      if (!ok) co_return fail(marlevo::errs::closed());
    }
    --budget_;
    const auto& bytes = packets_[next_++ % packets_.size()];
    co_return carrier::Packet::copyOf(bytes);
  }
  asio::awaitable<Status> WritePacket(std::span<const std::uint8_t>) override { co_return Status{}; }
  Status Close() override {
    more_.shutdown();
    return {};
  }

 private:
  Packets packets_;
  std::size_t next_ = 0;
  std::uint64_t budget_ = 0;
  Signal more_;
};

// Counts what is written to it, per source address's last byte.
class Sink final : public carrier::Endpoint {
 public:
  std::uint64_t count = 0;
  std::array<std::uint64_t, 256> bySource{};
  asio::awaitable<Result<carrier::Packet>> ReadPacket() override {
    co_await closed_.wait();
    co_return fail(marlevo::errs::closed());
  }
  asio::awaitable<Status> WritePacket(std::span<const std::uint8_t> p) override {
    ++count;
    ++bySource[p[15]];
    co_return Status{};
  }
  Status Close() override {
    closed_.shutdown();
    return {};
  }

 private:
  Signal closed_;
};

template <class Done>
void runUntil(asio::io_context& io, Done done) {
  while (!done()) io.run_one();
}

struct RouterRig {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  Context ctx = Context::background().child();
  std::shared_ptr<carrier::Endpoint> device;
  std::shared_ptr<Router> router;
  std::vector<std::shared_ptr<carrier::Endpoint>> sessions;

  RouterRig(int n, bool uplink) {
    OwnerTable owners;
    Packets toSessions;
    for (int i = 0; i < n; ++i) {
      owners["s" + std::to_string(i)] = {v4(kFirstSession + std::uint32_t(i))};
      toSessions.push_back(packetBytes(kInternet, v4(kFirstSession + std::uint32_t(i))));
    }
    if (uplink) device = std::make_shared<Sink>();
    else device = std::make_shared<Source>(toSessions);
    router = *NewRouterWithDownlink(device, owners, kServerDownlinkDepth);
    for (int i = 0; i < n; ++i) {
      if (uplink) sessions.push_back(std::make_shared<Source>(Packets{packetBytes(v4(kFirstSession + std::uint32_t(i)), kInternet)}));
      else sessions.push_back(std::make_shared<Sink>());
      asio::co_spawn(io, router->Serve(ctx, "s" + std::to_string(i), sessions.back()), asio::detached);
    }
    asio::co_spawn(io, router->Run(ctx), asio::detached);
    io.poll();
  }
  ~RouterRig() {
    ctx.cancel();
    work.reset();
    io.run();
  }
};

struct HandOffRig {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::shared_ptr<Source> source = std::make_shared<Source>(Packets{packetBytes(v4(kFirstSession), kInternet)});
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  Channel<carrier::Packet> queue;

  // The depth of the router queue that the packets would pass.
  explicit HandOffRig(std::size_t depth) : queue(depth) {
    asio::co_spawn(io, pump(), asio::detached);
    asio::co_spawn(io, drain(), asio::detached);
    io.poll();
  }
  ~HandOffRig() {
    (void)source->Close();
    queue.close();
    work.reset();
    io.run();
  }
  asio::awaitable<void> pump() {
    for (;;) {
      auto p = co_await source->ReadPacket();
      if (!p) co_return;
      bool ok = co_await queue.push(std::move(*p));
      if (!ok) co_return;
    }
  }
  asio::awaitable<void> drain() {
    for (;;) {
      auto p = co_await queue.pop();
      if (!p) co_return;
      auto st = co_await sink->WritePacket(p->bytes());
      (void)st;
    }
  }
};

constexpr std::uint64_t kBatch = 4096;

// Moves kBatch packets through the router: spread over the sessions
// (uplink) or from the device (downlink) in rounds small enough that no
// downlink queue overflows.
double routeBatch(RouterRig& rig, bool uplink) {
  auto start = Clock::now();
  if (uplink) {
    auto& sink = static_cast<Sink&>(*rig.device);
    std::uint64_t target = sink.count + kBatch;
    std::uint64_t each = kBatch / rig.sessions.size();
    for (auto& s : rig.sessions) static_cast<Source&>(*s).add(each);
    std::uint64_t rest = kBatch - each * rig.sessions.size();
    static_cast<Source&>(*rig.sessions[0]).add(rest);
    runUntil(rig.io, [&] { return sink.count >= target; });
  } else {
    auto& source = static_cast<Source&>(*rig.device);
    auto total = [&] {
      std::uint64_t n = 0;
      for (auto& s : rig.sessions) n += static_cast<Sink&>(*s).count;
      return n;
    };
    std::uint64_t base = total();
    for (std::uint64_t sent = 0; sent < kBatch; sent += 64) {
      source.add(64);
      runUntil(rig.io, [&] { return total() >= base + sent + 64; });
    }
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double handOffBatch(HandOffRig& rig) {
  auto start = Clock::now();
  std::uint64_t target = rig.sink->count + kBatch;
  rig.source->add(kBatch);
  runUntil(rig.io, [&] { return rig.sink->count >= target; });
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void routerVersusHandOff(benchmark::State& state, bool uplink) {
  int sessions = int(state.range(0));
  RouterRig rig(sessions, uplink);
  HandOffRig base(uplink ? kRouterUplinkDepth : std::size_t(kServerDownlinkDepth));
  // Warm up pools and caches so that the counts show the steady state.
  for (int i = 0; i < 4; ++i) {
    routeBatch(rig, uplink);
    handOffBatch(base);
  }
  double routerTime = 0, baseTime = 0;
  std::uint64_t packets = 0, allocs = 0;
  for (auto _ : state) {
    std::uint64_t before = allocations.load();
    double t = routeBatch(rig, uplink);
    allocs += allocations.load() - before;
    routerTime += t;
    baseTime += handOffBatch(base);
    packets += kBatch;
    state.SetIterationTime(t);
  }
  state.SetItemsProcessed(std::int64_t(packets));
  state.counters["router_pps"] = double(packets) / routerTime;
  state.counters["baseline_pps"] = double(packets) / baseTime;
  state.counters["ratio"] = baseTime / routerTime;
  state.counters["allocs_per_packet"] = double(allocs) / double(packets);
}

void BM_RouterUplink(benchmark::State& state) { routerVersusHandOff(state, true); }
void BM_RouterDownlink(benchmark::State& state) { routerVersusHandOff(state, false); }
BENCHMARK(BM_RouterUplink)->Arg(1)->Arg(8)->Arg(64)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RouterDownlink)->Arg(1)->Arg(8)->Arg(64)->UseManualTime()->Unit(benchmark::kMillisecond);

// Eight sessions that always have packets waiting: each should get an
// eighth of the device.
void BM_RouterFairness(benchmark::State& state) {
  constexpr int kSessions = 8;
  RouterRig rig(kSessions, true);
  auto& sink = static_cast<Sink&>(*rig.device);
  for (auto& s : rig.sessions) static_cast<Source&>(*s).add(std::uint64_t(1) << 40);
  std::uint64_t start = 0;
  for (auto _ : state) {
    runUntil(rig.io, [&] { return sink.count >= start + kBatch; });
    start = sink.count;
  }
  double fair = double(sink.count) / kSessions, worst = 0;
  for (int i = 0; i < kSessions; ++i) {
    double got = double(sink.bySource[(kFirstSession + std::uint32_t(i)) & 0xff]);
    worst = std::max(worst, std::abs(got - fair) / fair);
  }
  state.SetItemsProcessed(std::int64_t(sink.count));
  state.counters["max_unfairness"] = worst;
}
BENCHMARK(BM_RouterFairness)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace marlevo::netdev
