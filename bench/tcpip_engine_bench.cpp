// The engine's cost per segment, side by side with the least any endpoint
// must do for one: copy the payload from a send buffer into a packet while
// checksumming it, verify that checksum on arrival and copy the payload
// into a receive buffer. Two engines are joined back to back in memory,
// without an event loop: one sends in bulk, the other receives, reads and
// acknowledges; packets cross every 10 µs of the engines' clock. Counters:
//   engine_Gbps, baseline_Gbps  payload rate of each, on one core
//   ratio                       engine_Gbps / baseline_Gbps
//   allocs_per_segment          heap allocations per data segment, once warm
//   acks_per_segment            pure ACKs the receiver sent per data segment
// Cases: IPv4 clean, IPv4 with 1 % of data segments lost (SACK recovery,
// retransmissions) with CUBIC and with NewReno, IPv6 clean.

#include <chrono>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/allocations.hpp"
#include "tcpip/checksum.hpp"
#include "tcpip/engine.hpp"
#include "tcpip/ring.hpp"
#include "tcpip/wire.hpp"

using marlevo::bench::allocations;

namespace marlevo::tcpip {
namespace {

using Clock = std::chrono::steady_clock;

class Handler : public EngineHandler {
 public:
  std::vector<ConnID> requests;
  void onRequest(ConnID id, const Tuple&) override { requests.push_back(id); }
  void onEvents(void*, std::uint8_t, CloseReason) override {}
  void onDatagram(const Tuple&, std::span<const std::uint8_t>) override {}
  void onICMP(std::span<const std::uint8_t>) override {}
};

struct Pair {
  Handler ha, hb;
  Time now = 1000 * kSecond;
  Engine a, b;
  ConnID ca, cb;
  int ua = 0, ub = 0;
  std::uint64_t lossEvery;  // drop every n-th data packet a sends; 0: none
  std::uint64_t sent = 0;

  static EngineOptions options(const char* addr, bool listen,
                               CongestionAlgorithm cc = CongestionAlgorithm::cubic) {
    EngineOptions o;
    o.congestion = cc;
    o.mtu = 1500;
    o.addresses = {Address::from(*IPAddr::parse(addr))};
    o.listen = listen;
    o.secret = 7;
    return o;
  }
  Pair(bool v6, std::uint64_t loss, CongestionAlgorithm cc)
      : a(options(v6 ? "fd00::1" : "10.0.0.1", false, cc), ha, now),
        b(options(v6 ? "fd00::2" : "10.0.0.2", true), hb, now),
        lossEvery(loss) {
    ca = *a.connect(Address::from(*IPAddr::parse(v6 ? "fd00::2" : "10.0.0.2")), 80, now);
    a.setUser(ca, &ua);
    for (int i = 0; i < 10 && !cb.valid(); ++i) {
      step();
      if (!hb.requests.empty()) {
        cb = hb.requests[0];
        b.setUser(cb, &ub);
        (void)b.accept(cb, now);
      }
    }
    for (int i = 0; i < 10; ++i) step();
  }
  void carry(Engine& from, Engine& to, bool data) {
    for (std::size_t i = 0; i < from.outboundSize(); ++i) {
      auto p = from.outbound(i);
      if (data && p.size() > 200 && lossEvery && ++sent % lossEvery == 0) continue;
      to.input(p, now);
    }
    from.release(from.outboundSize());
  }
  void step() {
    a.flush(now);
    carry(a, b, true);
    b.flush(now);
    carry(b, a, false);
    now += 10'000;
    a.advance(now);
    b.advance(now);
  }
  // Moves `bytes` from a to b; returns the payload bytes b read.
  std::uint64_t transfer(std::uint64_t bytes) {
    std::uint64_t got = 0, put = 0;
    while (got < bytes) {
      while (put < bytes) {
        MutableSpans room = a.writable(ca);
        std::size_t n = std::min<std::uint64_t>(room.size(), bytes - put);
        if (n == 0) break;
        a.commit(ca, n, now);
        put += n;
      }
      step();
      std::size_t r = b.readable(cb).size();
      b.consume(cb, r, now);
      got += r;
    }
    return got;
  }
};

void engine(benchmark::State& state, bool v6, std::uint64_t loss,
            CongestionAlgorithm cc = CongestionAlgorithm::cubic) {
  Pair p(v6, loss, cc);
  p.transfer(32 << 20);  // warm: buffers, caches, the window opened
  constexpr std::uint64_t kChunk = 16 << 20;
  double seconds = 0;
  std::uint64_t bytes = 0, allocs = 0;
  std::uint64_t segs0 = p.a.stats().segmentsOut, acks0 = p.b.stats().segmentsOut;
  for (auto _ : state) {
    std::uint64_t before = allocations.load();
    auto t0 = Clock::now();
    bytes += p.transfer(kChunk);
    double t = std::chrono::duration<double>(Clock::now() - t0).count();
    allocs += allocations.load() - before;
    seconds += t;
    state.SetIterationTime(t);
  }
  double segs = double(p.a.stats().segmentsOut - segs0);
  // The baseline: per segment, copy-and-checksum into a packet, verify,
  // copy into a receive ring, over the same number of bytes.
  ByteRing send(256 << 10), recv(256 << 10);
  std::vector<std::uint8_t> packet(1500);
  send.commit(send.free());
  auto t0 = Clock::now();
  std::uint64_t left = bytes;
  std::uint32_t sink = 0;
  while (left) {
    std::size_t n = std::min<std::uint64_t>(1448, left);
    Spans src = send.peek(0, n);
    Checksum c;
    c.copyAndAdd(packet.data(), src.a.data(), src.a.size());
    if (!src.b.empty()) c.copyAndAdd(packet.data() + src.a.size(), src.b.data(), src.b.size());
    Checksum v;
    v.add(packet.data(), n);
    sink += v.value() + c.value();
    if (recv.free() < n) recv.consume(recv.size());
    recv.append(std::span(packet.data(), n));
    send.consume(n);
    send.commit(n);
    left -= n;
  }
  double base = std::chrono::duration<double>(Clock::now() - t0).count();
  benchmark::DoNotOptimize(sink);
  state.SetBytesProcessed(std::int64_t(bytes));
  state.counters["engine_Gbps"] = double(bytes) * 8 / seconds / 1e9;
  state.counters["baseline_Gbps"] = double(bytes) * 8 / base / 1e9;
  state.counters["ratio"] = base / seconds;
  state.counters["allocs_per_segment"] = double(allocs) / segs;
  state.counters["acks_per_segment"] = double(p.b.stats().segmentsOut - acks0) / segs;
  state.counters["retransmits"] = double(p.a.stats().retransmits);
}

void BM_EngineBulk4(benchmark::State& s) { engine(s, false, 0); }
void BM_EngineLoss4(benchmark::State& s) { engine(s, false, 100); }
void BM_EngineLossNewReno4(benchmark::State& s) { engine(s, false, 100, CongestionAlgorithm::newReno); }
void BM_EngineBulk6(benchmark::State& s) { engine(s, true, 0); }
BENCHMARK(BM_EngineBulk4)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineLoss4)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineLossNewReno4)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineBulk6)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace marlevo::tcpip
