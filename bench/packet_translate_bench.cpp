// IPv4 endpoint translation against two baselines measured in the same run:
// a plain copy of the packet (the one copy a hot path may afford) and the
// same rewrite done by recomputing the IP and TCP checksums from scratch.
// Every benchmark handles two packets per iteration; the table at the end
// gives the ratios per packet size (medians when run with repetitions).
//
//   build/h-packet-bench/bench/packet_translate_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "packet/packet.hpp"

using namespace marlevo;
using namespace marlevo::packet;

namespace {

const IPv4Endpoints kLocal{IPAddr::v4(10, 0, 0, 2), IPAddr::v4(10, 0, 0, 1)};
const IPv4Endpoints kWire{IPAddr::v4(10, 77, 0, 9), IPAddr::v4(10, 77, 0, 1)};
const IPAddr kServer = IPAddr::v4(93, 184, 216, 34);

std::uint32_t pseudoSum(const IPAddr& src, const IPAddr& dst, std::uint8_t proto, std::size_t len) {
  std::uint8_t ph[12];
  std::memcpy(ph, src.data(), 4);
  std::memcpy(ph + 4, dst.data(), 4);
  ph[8] = 0, ph[9] = proto, ph[10] = std::uint8_t(len >> 8), ph[11] = std::uint8_t(len);
  return std::uint16_t(~InternetChecksum(ph));
}

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = std::uint8_t(v >> 8);
  p[1] = std::uint8_t(v);
}

// A TCP/IPv4 packet of `size` bytes from the local host to a server.
std::vector<std::uint8_t> tcpPacket(std::size_t size) {
  std::vector<std::uint8_t> seg(size - 20);
  for (std::size_t i = 0; i < seg.size(); ++i) seg[i] = std::uint8_t(i * 7);
  seg[12] = 0x50;
  seg[16] = seg[17] = 0;
  put16(seg.data() + 16, InternetChecksum(seg, pseudoSum(kLocal.host, kServer, 6, seg.size())));
  return Datagram(kLocal.host, kServer, 6, seg).value();
}

// A port unreachable for the wire host, quoting as much of a UDP datagram as
// makes `size` bytes.
std::vector<std::uint8_t> icmpErrorPacket(std::size_t size) {
  std::vector<std::uint8_t> udp(size - 48);
  put16(udp.data() + 4, std::uint16_t(udp.size()));
  put16(udp.data() + 6, InternetChecksum(udp, pseudoSum(kWire.host, kServer, 17, udp.size())));
  auto sent = Datagram(kWire.host, kServer, 17, udp).value();
  std::vector<std::uint8_t> msg(8 + sent.size());
  msg[0] = 3, msg[1] = 3;
  std::memcpy(msg.data() + 8, sent.data(), sent.size());
  put16(msg.data() + 2, InternetChecksum(msg));
  return Datagram(IPAddr::v4(198, 51, 100, 1), kWire.host, 1, msg).value();
}

const std::vector<std::int64_t> kSizes{64, 576, 1400};

// Out to the wire view and back again, so the buffer stays the same.
void BM_TranslateIPv4(benchmark::State& state) {
  auto pkt = tcpPacket(std::size_t(state.range(0)));
  auto local = RawIPv4Endpoints::of(kLocal), wire = RawIPv4Endpoints::of(kWire);
  for (auto _ : state) {
    benchmark::DoNotOptimize(TranslateIPv4(pkt, local, wire, Direction::outbound));
    benchmark::DoNotOptimize(TranslateIPv4(pkt, wire, local, Direction::outbound));
    benchmark::ClobberMemory();
  }
  if (pkt != tcpPacket(pkt.size())) state.SkipWithError("round trip changed the packet");
  state.SetItemsProcessed(state.iterations() * 2);
  state.SetBytesProcessed(state.iterations() * 2 * state.range(0));
}
BENCHMARK(BM_TranslateIPv4)->ArgsProduct({kSizes});

void BM_TranslateIPv4ICMPError(benchmark::State& state) {
  auto pkt = icmpErrorPacket(std::size_t(state.range(0)));
  auto local = RawIPv4Endpoints::of(kLocal), wire = RawIPv4Endpoints::of(kWire);
  for (auto _ : state) {
    benchmark::DoNotOptimize(TranslateIPv4(pkt, wire, local, Direction::inbound));
    benchmark::DoNotOptimize(TranslateIPv4(pkt, local, wire, Direction::inbound));
    benchmark::ClobberMemory();
  }
  if (pkt != icmpErrorPacket(pkt.size())) state.SkipWithError("round trip changed the packet");
  state.SetItemsProcessed(state.iterations() * 2);
  state.SetBytesProcessed(state.iterations() * 2 * state.range(0));
}
BENCHMARK(BM_TranslateIPv4ICMPError)->ArgsProduct({kSizes});

// The IPAddr form, which reduces the views to raw bytes on every call.
void BM_TranslateIPv4Addr(benchmark::State& state) {
  auto pkt = tcpPacket(std::size_t(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(TranslateIPv4(pkt, kLocal, kWire, Direction::outbound));
    benchmark::DoNotOptimize(TranslateIPv4(pkt, kWire, kLocal, Direction::outbound));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * 2);
  state.SetBytesProcessed(state.iterations() * 2 * state.range(0));
}
BENCHMARK(BM_TranslateIPv4Addr)->ArgsProduct({kSizes});

void BM_Memcpy(benchmark::State& state) {
  auto pkt = tcpPacket(std::size_t(state.range(0)));
  std::vector<std::uint8_t> a(pkt.size()), b(pkt.size());
  for (auto _ : state) {
    std::memcpy(a.data(), pkt.data(), pkt.size());
    benchmark::ClobberMemory();
    std::memcpy(b.data(), a.data(), a.size());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * 2);
  state.SetBytesProcessed(state.iterations() * 2 * state.range(0));
}
BENCHMARK(BM_Memcpy)->ArgsProduct({kSizes});

// Rewrite the source address and recompute both checksums over everything.
void recompute(std::vector<std::uint8_t>& pkt, const IPAddr& src) {
  std::memcpy(pkt.data() + 12, src.data(), 4);
  pkt[10] = pkt[11] = 0;
  put16(pkt.data() + 10, InternetChecksum(std::span(pkt).first(20)));
  std::span<std::uint8_t> seg = std::span(pkt).subspan(20);
  seg[16] = seg[17] = 0;
  put16(seg.data() + 16, InternetChecksum(seg, pseudoSum(src, kServer, 6, seg.size())));
}

void BM_RecomputeChecksums(benchmark::State& state) {
  auto pkt = tcpPacket(std::size_t(state.range(0)));
  for (auto _ : state) {
    recompute(pkt, kWire.host);
    benchmark::ClobberMemory();
    recompute(pkt, kLocal.host);
    benchmark::ClobberMemory();
  }
  if (pkt != tcpPacket(pkt.size())) state.SkipWithError("round trip changed the packet");
  state.SetItemsProcessed(state.iterations() * 2);
  state.SetBytesProcessed(state.iterations() * 2 * state.range(0));
}
BENCHMARK(BM_RecomputeChecksums)->ArgsProduct({kSizes});

// Prints the usual console output, then the ratios per size.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type == Run::RT_Aggregate && !median) continue;
      auto& slot = times_[r.run_name.function_name][r.run_name.args];
      // A median beats single repetitions; otherwise the last run stands.
      if (median || !slot.median) slot = {r.GetAdjustedCPUTime(), median};
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nper-packet CPU time ratios (translate / baseline; below 1 means translate is cheaper)\n");
    std::printf("%-6s %16s %16s %22s %16s\n", "size", "vs memcpy", "vs recompute", "ICMP error vs memcpy",
                "IPAddr vs raw");
    for (std::int64_t size : kSizes) {
      std::string arg = std::to_string(size);
      std::printf("%-6s %16s %16s %22s %16s\n", arg.c_str(), ratio("BM_TranslateIPv4", "BM_Memcpy", arg).c_str(),
                  ratio("BM_TranslateIPv4", "BM_RecomputeChecksums", arg).c_str(),
                  ratio("BM_TranslateIPv4ICMPError", "BM_Memcpy", arg).c_str(),
                  ratio("BM_TranslateIPv4Addr", "BM_TranslateIPv4", arg).c_str());
    }
  }

 private:
  struct Time {
    double cpu = 0;
    bool median = false;
  };

  std::string ratio(const std::string& a, const std::string& b, const std::string& arg) {
    auto ta = find(a, arg), tb = find(b, arg);
    if (ta <= 0 || tb <= 0) return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", ta / tb);
    return buf;
  }

  double find(const std::string& fn, const std::string& arg) {
    auto f = times_.find(fn);
    if (f == times_.end()) return 0;
    auto t = f->second.find(arg);
    return t == f->second.end() ? 0 : t->second.cpu;
  }

  std::map<std::string, std::map<std::string, Time>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
