// Admissions per second of a leasing registry with 1,000 credentials: admit
// and release, on one thread and on four contending for the registry lock.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include "access/registry.hpp"

namespace marlevo::access {
namespace {

constexpr int kCredentials = 1000;

std::string uuid(unsigned n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012x", n, n);
  return buf;
}

struct Bench {
  FakeClock clock;
  asio::io_context io;  // never run: no credential expires
  std::shared_ptr<Registry> registry;
  std::vector<std::vector<std::string>> headers;

  Bench() {
    std::vector<Credential> creds;
    for (int i = 0; i < kCredentials; ++i) {
      creds.push_back({"peer-" + std::to_string(i), uuid(i), std::nullopt});
      headers.push_back({"Bearer " + uuid(i)});
    }
    registry = *NewLeaseRegistry(*Policy().WithCredentials(creds), *Prefix::parse("10.64.0.0/16"), 3,
                                 io.get_executor(), clock);
    registry->ObserveFlows(clock.monotonic(), AddressSet{});
  }
};

Bench& bench() {
  static Bench b;
  return b;
}

void BM_AdmitRelease(benchmark::State& state) {
  Bench& b = bench();
  Context request = Context::background();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    auto a = b.registry->Admit(request, b.headers[i % kCredentials]);
    if (!a) {
      // Every address is in quarantine: let it pass, keep the state fresh.
      b.clock.advance(std::chrono::seconds(301));
      b.registry->ObserveFlows(b.clock.monotonic(), AddressSet{});
      continue;
    }
    a->release();
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AdmitRelease)->Threads(1)->Threads(4)->UseRealTime();

void BM_AdmitUnknownToken(benchmark::State& state) {
  Bench& b = bench();
  Context request = Context::background();
  std::vector<std::string> h{"Bearer " + uuid(kCredentials + 1)};
  for (auto _ : state) benchmark::DoNotOptimize(b.registry->Admit(request, h));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AdmitUnknownToken);

}  // namespace
}  // namespace marlevo::access
