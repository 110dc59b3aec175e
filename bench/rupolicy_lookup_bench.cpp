// The Russian-services policy on the embedded data, each figure beside a
// baseline measured in the same run:
//   load:   readPolicy (decode, verify, parse) against SHA-256 of the three
//           files alone, the least any verified load must do;
//   IP:     binary search against a linear scan over the same prefixes;
//   Domain: a five-label name, hash set against std::set for the same
//           label walk (both canonicalise the name first).
// Each lookup benchmark also reports heap allocations per lookup.
#include <benchmark/benchmark.h>

#include <set>

#include "core/encoding.hpp"
#include "rupolicy/canonical.hpp"
#include "rupolicy/embedded.hpp"
#include "rupolicy/policy.hpp"
#include "support/allocations.hpp"
#include "tls/crypto.hpp"

namespace marlevo::rupolicy {
namespace {

const Policy& policy() {
  const auto& p = loadPolicy();
  if (!p) std::abort();
  return **p;
}

// A fixed sample: half the addresses inside some prefix, half anywhere.
struct Sample {
  std::vector<IPAddr> v4, v6;
  Sample() {
    std::uint64_t x = 0x9e3779b97f4a7c15;
    auto next = [&] {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      return x;
    };
    const Policy& p = policy();
    for (int i = 0; i < 4096; ++i) {
      std::uint64_t r = next();
      if (i % 2 == 0) {
        const Range4& in = p.v4()[r % p.v4().size()];
        v4.push_back(IPAddr::v4(std::uint32_t(in.first + (next() % (std::uint64_t(in.last - in.first) + 1)))));
        const Range6& in6 = p.v6()[r % p.v6().size()];
        std::array<std::uint8_t, 16> b{};
        std::uint64_t hi = in6.first.hi, lo = next();
        for (int k = 0; k < 8; ++k) b[std::size_t(k)] = std::uint8_t(hi >> (56 - 8 * k));
        for (int k = 0; k < 8; ++k) b[std::size_t(8 + k)] = std::uint8_t(lo >> (56 - 8 * k));
        v6.push_back(IPAddr::v6(b));
      } else {
        v4.push_back(IPAddr::v4(std::uint32_t(r)));
        std::array<std::uint8_t, 16> b{};
        b[0] = 0x20 | std::uint8_t(r >> 60);  // inside 2000::/3, where the prefixes are
        for (int k = 1; k < 16; ++k) b[std::size_t(k)] = std::uint8_t(next());
        v6.push_back(IPAddr::v6(b));
      }
    }
  }
};

const Sample& sample() {
  static const Sample s;
  return s;
}

// Five-label names: hits on the first, a middle and the last probe, an exact
// rule one label too deep, and misses.
const std::vector<std::string> kNames = {
    "a.b.c.d.moscow",     "img1.cdn.static.yandex.net", "w.x.y.mail.ru",      "m.api.v1.vk.com",
    "a.b.c.d.example",    "cdn.assets.www.google.com",  "one.two.three.four.five",
    "y.z.www.lukoil.com", "Static.CDN.Img.UserAPI.com"};

void report(benchmark::State& state, std::uint64_t allocations) {
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs/op"] =
      benchmark::Counter(double(allocations), benchmark::Counter::kAvgIterations);
}

void BM_ReadEmbedded(benchmark::State& state) {
  for (auto _ : state) {
    auto p = readPolicy();
    if (!p) std::abort();
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadEmbedded)->Unit(benchmark::kMillisecond);

void BM_Baseline_HashEmbedded(benchmark::State& state) {
  std::string_view files[3] = {*embeddedFile("data/domains.txt"), *embeddedFile("data/ipv4.txt"),
                               *embeddedFile("data/ipv6.txt")};
  for (auto _ : state) {
    for (std::string_view f : files) benchmark::DoNotOptimize(tls::sha256(f));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Baseline_HashEmbedded)->Unit(benchmark::kMillisecond);

template <bool V6>
void BM_IP(benchmark::State& state) {
  const Policy& p = policy();
  const auto& addrs = V6 ? sample().v6 : sample().v4;
  std::size_t i = 0;
  std::uint64_t before = bench::allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(p.IP(addrs[i++ & 4095]));
  report(state, bench::allocations.load() - before);
}
BENCHMARK(BM_IP<false>)->Name("BM_IPv4");
BENCHMARK(BM_IP<true>)->Name("BM_IPv6");

std::uint32_t v4Of(const IPAddr& a) { return a.v4HostOrder(); }
Addr6 v6Of(const IPAddr& a) {
  auto b = a.as16();
  Addr6 r;
  for (int k = 0; k < 8; ++k) r.hi = r.hi << 8 | b[std::size_t(k)];
  for (int k = 8; k < 16; ++k) r.lo = r.lo << 8 | b[std::size_t(k)];
  return r;
}

template <bool V6>
void BM_Baseline_LinearScan(benchmark::State& state) {
  const Policy& p = policy();
  const auto& addrs = V6 ? sample().v6 : sample().v4;
  std::size_t i = 0;
  for (auto _ : state) {
    const IPAddr& a = addrs[i++ & 4095];
    bool found = false;
    if constexpr (V6) {
      Addr6 x = v6Of(a);
      for (const Range6& r : p.v6()) found |= r.first <= x && x <= r.last;
    } else {
      std::uint32_t x = v4Of(a);
      for (const Range4& r : p.v4()) found |= r.first <= x && x <= r.last;
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Baseline_LinearScan<false>)->Name("BM_Baseline_IPv4LinearScan");
BENCHMARK(BM_Baseline_LinearScan<true>)->Name("BM_Baseline_IPv6LinearScan");

void BM_Domain(benchmark::State& state) {
  const Policy& p = policy();
  std::size_t i = 0;
  std::uint64_t before = bench::allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(p.Domain(kNames[i++ % kNames.size()]));
  report(state, bench::allocations.load() - before);
}
BENCHMARK(BM_Domain);

// The same rules in ordered sets, the same canonical form and label walk.
void BM_Baseline_DomainStdSet(benchmark::State& state) {
  const Policy& p = policy();
  std::set<std::string, std::less<>> exact(p.exact().begin(), p.exact().end());
  std::set<std::string, std::less<>> suffix(p.suffix().begin(), p.suffix().end());
  std::size_t i = 0;
  for (auto _ : state) {
    char buf[kMaxName];
    std::size_t n = canonicalInto(kNames[i++ % kNames.size()], buf);
    std::string_view c(buf, n);
    bool found = n > 0 && exact.contains(c);
    while (n > 0 && !found) {
      found = suffix.contains(c);
      std::size_t dot = c.find('.');
      if (dot == std::string_view::npos) break;
      c.remove_prefix(dot + 1);
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Baseline_DomainStdSet);

// An internationalised five-label name goes through libidn2 for two labels.
void BM_DomainUnicode(benchmark::State& state) {
  const Policy& p = policy();
  std::uint64_t before = bench::allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(p.Domain("a.b.c.пример.рф"));
  report(state, bench::allocations.load() - before);
}
BENCHMARK(BM_DomainUnicode);

}  // namespace
}  // namespace marlevo::rupolicy
