// What diagnostics cost the packet path: the packet router moving uplink and
// downlink packets for sessions handed to it as they are (no collector: the
// session handler is the router's own) and through the collector's session
// measurement, side by side on one event loop with the same endpoints.
// Counters:
//   plain_pps, measured_pps  packets per second without and with a collector
//   ratio                    measured_pps / plain_pps
//   allocs_per_packet        heap allocations per measured packet
#include <chrono>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/signal.hpp"
#include "diag/collector.hpp"
#include "netdev/router.hpp"
#include "packet/packet.hpp"
#include "support/allocations.hpp"

using marlevo::bench::allocations;

namespace marlevo::diag {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kBatch = 4096;
const IPAddr kSession = IPAddr::v4(10, 1, 0, 2);
const IPAddr kInternet = IPAddr::v4(8, 8, 8, 8);

Bytes packetFrom(const IPAddr& src, const IPAddr& dst) { return *packet::Datagram(src, dst, 17, Bytes(40, 0xab)); }

// Reads give copies of one packet while there is budget; writes are counted.
class Pipe final : public carrier::Endpoint {
 public:
  explicit Pipe(Bytes packet) : packet_(std::move(packet)) {}
  std::uint64_t written = 0;
  void add(std::uint64_t n) {
    budget_ += n;
    more_.notify();
  }
  asio::awaitable<Result<carrier::Packet>> ReadPacket() override {
    while (budget_ == 0) {
      bool more = co_await more_.wait();
      if (!more) co_return fail(marlevo::errs::closed());
    }
    --budget_;
    co_return carrier::Packet::copyOf(packet_);
  }
  asio::awaitable<Status> WritePacket(std::span<const std::uint8_t>) override {
    ++written;
    co_return Status{};
  }
  Status Close() override {
    more_.shutdown();
    return {};
  }

 private:
  Bytes packet_;
  std::uint64_t budget_ = 0;
  Signal more_;
};

// One session through the router, up or down, handed over by `sessions`
// (the plain router handler, or the collector's measurement around it).
struct Rig {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  Context ctx = Context::background().child();
  std::shared_ptr<Pipe> device;
  std::shared_ptr<Pipe> session;
  std::shared_ptr<netdev::Router> router;
  bool uplink;

  Rig(bool up, Collector* collector) : uplink(up) {
    device = std::make_shared<Pipe>(packetFrom(kInternet, kSession));
    session = std::make_shared<Pipe>(packetFrom(kSession, kInternet));
    router = *netdev::NewRouterWithDownlink(device, {{"s", {kSession}}}, 128);
    carrier::SessionFunc routed = [r = router](Context c, std::string name, carrier::EndpointPtr ep) {
      return r->Serve(std::move(c), std::move(name), std::move(ep));
    };
    carrier::SessionFunc handler = sessions(collector, routed);
    asio::co_spawn(io, handler(ctx, "s", session), asio::detached);
    asio::co_spawn(io, router->Run(ctx), asio::detached);
    io.poll();
  }
  ~Rig() {
    ctx.cancel();
    work.reset();
    io.run();
  }
  double batch() {
    auto start = Clock::now();
    Pipe& from = uplink ? *session : *device;
    Pipe& to = uplink ? *device : *session;
    std::uint64_t target = to.written + kBatch;
    for (std::uint64_t sent = 0; sent < kBatch; sent += 64) {
      from.add(64);  // in rounds a downlink queue can hold
      while (to.written < target - kBatch + sent + 64) io.run_one();
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  }
};

void plainVersusMeasured(benchmark::State& state, bool uplink) {
  auto collector = *Collector::make(nullptr);
  Rig plain(uplink, nullptr);
  Rig measured(uplink, collector.get());
  for (int i = 0; i < 4; ++i) {
    plain.batch();
    measured.batch();
  }
  double plainTime = 0, measuredTime = 0;
  std::uint64_t packets = 0, allocs = 0;
  for (auto _ : state) {
    plainTime += plain.batch();
    std::uint64_t before = allocations.load();
    double t = measured.batch();
    allocs += allocations.load() - before;
    measuredTime += t;
    packets += kBatch;
    state.SetIterationTime(t);
  }
  state.counters["plain_pps"] = double(packets) / plainTime;
  state.counters["measured_pps"] = double(packets) / measuredTime;
  state.counters["ratio"] = plainTime / measuredTime;
  state.counters["allocs_per_packet"] = double(allocs) / double(packets);
}

void BM_DiagUplink(benchmark::State& state) { plainVersusMeasured(state, true); }
void BM_DiagDownlink(benchmark::State& state) { plainVersusMeasured(state, false); }
BENCHMARK(BM_DiagUplink)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiagDownlink)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace marlevo::diag
