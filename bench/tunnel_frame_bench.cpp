// The HTTP/2 carrier's framing and a whole loopback carrier, each measured
// side by side with a baseline in the same run.
//
//   BM_FrameWrite/N   WritePacket of N-byte packets into a sink that takes
//                     them at once, against memcpy of the same frame bytes
//   BM_FrameRead/N    ReadPacket from a framed byte source into a pooled
//                     packet buffer, against memcpy of the same bytes
//   BM_Carrier/N      packets per second from our client to the exit handler
//                     over TLS 1.3 and HTTP/2 on loopback, against the same
//                     frames written straight over a TLS connection, one
//                     write per frame and batched; BM_CarrierDownlink the
//                     other way
// Counters: *_ns per packet, ratio (framed / baseline time, or baseline /
// carrier rate), allocs_per_packet (heap allocations of the whole process
// per packet, steady state).


#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <new>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "http/server.hpp"
#include "packet/packet.hpp"
#include "tls/stream.hpp"
#include "tunnel/client.hpp"
#include "tunnel/server.hpp"
#include "tunnel/stream.hpp"
#include "support/allocations.hpp"

using marlevo::bench::allocations;

namespace marlevo::tunnel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;

Bytes packetOf(std::size_t size) {
  Bytes payload(size - 20, 0x5a);
  return *packet::Datagram(IPAddr::v4(10, 0, 0, 2), IPAddr::v4(10, 0, 0, 1), 17, payload);
}

double nsPer(Clock::duration d, std::uint64_t n) {
  return n ? std::chrono::duration<double, std::nano>(d).count() / static_cast<double>(n) : 0;
}

// Takes every write at once and keeps nothing.
class NullWriter final : public http::Writer {
 public:
  asio::awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> data) override {
    benchmark::DoNotOptimize(data.data());
    co_return data.size();
  }
};

// Serves the same framed bytes over and over.
class LoopReader final : public http::Reader {
 public:
  explicit LoopReader(Bytes data) : data_(std::move(data)) {}
  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> out) override {
    std::size_t n = std::min(out.size(), data_.size() - off_);
    std::memcpy(out.data(), data_.data() + off_, n);
    off_ = (off_ + n) % data_.size();
    co_return n;
  }

 private:
  Bytes data_;
  std::size_t off_ = 0;
};

std::shared_ptr<packetStream> streamOver(http::Reader* r, http::Writer* w) {
  StreamParts p;
  p.reader = r;
  p.writer = w;
  p.shutdown = [] {};
  return std::make_shared<packetStream>(std::move(p));
}

// The same number of packets through memcpy, timed.
Clock::duration memcpyTime(std::size_t frameSize, std::uint64_t packets) {
  Bytes src(frameSize, 1), dst(frameSize);
  auto start = Clock::now();
  for (std::uint64_t i = 0; i < packets; ++i) {
    std::memcpy(dst.data(), src.data(), frameSize);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  return Clock::now() - start;
}

void BM_FrameWrite(benchmark::State& state) {
  Bytes pkt = packetOf(static_cast<std::size_t>(state.range(0)));
  NullWriter sink;
  LoopReader unused(Bytes{0});
  auto s = streamOver(&unused, &sink);
  asio::io_context io;
  std::uint64_t n = 0, allocs = 0;
  Clock::duration framed{};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await s->WritePacket(pkt);  // the buffer grows once
        std::uint64_t before = allocations.load();
        auto start = Clock::now();
        for (auto _ : state) {
          Status wrote = co_await s->WritePacket(pkt);
          if (!wrote) state.SkipWithError("write failed");
          ++n;
        }
        framed = Clock::now() - start;
        allocs = allocations.load() - before;
      },
      asio::detached);
  io.run();
  double base = nsPer(memcpyTime(pkt.size() + 2, n), n);
  state.counters["framed_ns"] = nsPer(framed, n);
  state.counters["memcpy_ns"] = base;
  state.counters["ratio"] = base > 0 ? nsPer(framed, n) / base : 0;
  state.counters["allocs_per_packet"] = n ? double(allocs) / double(n) : 0;
  state.SetBytesProcessed(static_cast<std::int64_t>(n * (pkt.size() + 2)));
}
BENCHMARK(BM_FrameWrite)->Arg(60)->Arg(576)->Arg(1280)->Arg(9000);

void BM_FrameRead(benchmark::State& state) {
  Bytes pkt = packetOf(static_cast<std::size_t>(state.range(0)));
  Bytes framed;
  for (int i = 0; i < 64; ++i) {
    framed.push_back(static_cast<std::uint8_t>(pkt.size() >> 8));
    framed.push_back(static_cast<std::uint8_t>(pkt.size()));
    framed.insert(framed.end(), pkt.begin(), pkt.end());
  }
  LoopReader source(framed);
  NullWriter unused;
  auto s = streamOver(&source, &unused);
  asio::io_context io;
  std::uint64_t n = 0, allocs = 0;
  Clock::duration took{};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::uint64_t before = allocations.load();
        auto start = Clock::now();
        for (auto _ : state) {
          auto p = co_await s->ReadPacket();
          if (!p) state.SkipWithError("read failed");
          benchmark::DoNotOptimize(p->data());
          ++n;
        }
        took = Clock::now() - start;
        allocs = allocations.load() - before;
      },
      asio::detached);
  io.run();
  double base = nsPer(memcpyTime(pkt.size() + 2, n), n);
  state.counters["framed_ns"] = nsPer(took, n);
  state.counters["memcpy_ns"] = base;
  state.counters["ratio"] = base > 0 ? nsPer(took, n) / base : 0;
  state.counters["allocs_per_packet"] = n ? double(allocs) / double(n) : 0;
  state.SetBytesProcessed(static_cast<std::int64_t>(n * (pkt.size() + 2)));
}
BENCHMARK(BM_FrameRead)->Arg(60)->Arg(1280);

// ---- Loopback carrier ----------------------------------------------------------

const std::string kToken = "0f8fad5b-d9cb-469f-a165-70867728950e";

struct PKI {
  tls::CertifiedKey leaf;
  tls::Roots roots;
  PKI() {
    auto now = std::chrono::system_clock::now();
    leaf = *tls::makeCertificate({"127.0.0.1", now - 5min, now + 24h, nullptr, false});
    roots = tls::Roots::fromCertificates(std::vector<tls::Certificate>{leaf.leaf()});
  }
  tls::ServerContext server(std::vector<std::string> alpn) const {
    tls::ServerConfig::Options o;
    o.certificates.push_back(leaf);
    auto cfg = *tls::ServerConfig::make(std::move(o));
    return *tls::ServerContext::make([cfg] { return cfg; }, std::move(alpn));
  }
};

class AdmitAll final : public carrier::Admitter {
 public:
  Result<carrier::Admission> Admit(const Context& request, std::span<const std::string>) override {
    return carrier::Admission{request.child(), "bench", [] {}};
  }
  bool Dynamic() const override { return false; }
};

// Counts what arrives at the exit; in downlink mode the exit sends
// `downlink` instead, as fast as the client takes it.
struct Sink {
  std::atomic<std::uint64_t> packets{0};
  Bytes downlink;
};

class ExitThread {
 public:
  ExitThread(const PKI& pki, Sink& sink) : work_(asio::make_work_guard(io_)) {
    auto handler = *NewObservedRegistryHandler(
        std::make_shared<AdmitAll>(),
        [&sink](Context, std::string, carrier::EndpointPtr s) -> asio::awaitable<Status> {
          if (!sink.downlink.empty()) {
            for (;;) {
              if (auto w = co_await s->WritePacket(sink.downlink); !w) co_return w;
            }
          }
          for (;;) {
            auto p = co_await s->ReadPacket();
            if (!p) co_return fail(p.error());
            sink.packets.fetch_add(1, std::memory_order_relaxed);
          }
        },
        nullptr);
    listener_ = std::move(*http::TcpListener::listen(io_.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}));
    port = listener_->localEndpoint().port();
    server_ = http::Server::make(handler, pki.server({"h2", "http/1.1"}));
    asio::co_spawn(
        io_, [this]() -> asio::awaitable<void> { co_await server_->serve(ctx_, *listener_); }, asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ExitThread() {
    ctx_.cancel();
    work_.reset();
    std::this_thread::sleep_for(50ms);
    io_.stop();
    thread_.join();
  }
  std::uint16_t port = 0;

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::unique_ptr<http::TcpListener> listener_;
  std::shared_ptr<http::Server> server_;
  Context ctx_ = Context::background().child();
  std::thread thread_;
};

constexpr std::uint64_t kBatch = 20000;

// Waits on `io` until `sink` has `want` packets.
asio::awaitable<void> awaitCount(Sink& sink, std::uint64_t want) {
  while (sink.packets.load(std::memory_order_relaxed) < want) co_await sleepFor(Context::background(), 100us);
}

// Packets per second of `total` frames of `pkt` over a TLS 1.3 connection on
// loopback, written one frame per write or in 64 KiB batches.
double rawTLS(const PKI& pki, const Bytes& pkt, std::uint64_t total, bool batched) {
  asio::io_context bio;
  tcp::acceptor acc(bio, {asio::ip::make_address("127.0.0.1"), 0});
  auto sctx = pki.server({"h2"});
  auto cctx = *tls::ClientContext::make({pki.roots, {"h2"}, true});
  Bytes frame(pkt.size() + 2);
  frame[0] = static_cast<std::uint8_t>(pkt.size() >> 8);
  frame[1] = static_cast<std::uint8_t>(pkt.size());
  std::memcpy(frame.data() + 2, pkt.data(), pkt.size());
  std::size_t perWrite = batched ? std::max<std::size_t>(1, 65536 / frame.size()) : 1;
  Bytes batch;
  for (std::size_t i = 0; i < perWrite; ++i) batch.insert(batch.end(), frame.begin(), frame.end());
  std::uint64_t got = 0;
  Clock::duration took{};
  asio::co_spawn(
      bio,
      [&]() -> asio::awaitable<void> {
        auto [ec, sock] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
        auto ts = tls::serverStream(sctx, std::move(sock));
        co_await tls::handshake(*ts, Context::background(), 5s);
        Bytes buf(1 << 17);
        std::size_t have = 0;
        while (got < total) {
          auto [e, n] = co_await ts->async_read_some(asio::buffer(buf.data() + have, buf.size() - have),
                                                     asio::as_tuple(asio::use_awaitable));
          if (e) break;
          have += n;
          std::size_t off = 0;
          while (have - off >= 2) {
            std::size_t len = (std::size_t{buf[off]} << 8) | buf[off + 1];
            if (have - off < len + 2) break;
            off += len + 2;
            ++got;
          }
          std::memmove(buf.data(), buf.data() + off, have - off);
          have -= off;
        }
      },
      asio::detached);
  asio::co_spawn(
      bio,
      [&]() -> asio::awaitable<void> {
        tcp::socket sock(bio);
        co_await sock.async_connect(acc.local_endpoint(), asio::as_tuple(asio::use_awaitable));
        sock.set_option(tcp::no_delay(true));
        auto ts = tls::clientStream(cctx, std::move(sock), "127.0.0.1");
        co_await tls::handshake(*ts, Context::background(), 5s);
        auto start = Clock::now();
        for (std::uint64_t i = 0; i < total; i += perWrite) {
          co_await asio::async_write(*ts, asio::buffer(batch), asio::as_tuple(asio::use_awaitable));
        }
        while (got < total) co_await sleepFor(Context::background(), 100us);
        took = Clock::now() - start;
      },
      asio::detached);
  bio.run();
  return took.count() ? double(got) / std::chrono::duration<double>(took).count() : 0;
}

void BM_Carrier(benchmark::State& state) {
  static const PKI pki;
  Bytes pkt = packetOf(static_cast<std::size_t>(state.range(0)));
  Sink sink;
  ExitThread exitThread(pki, sink);
  asio::io_context io;
  std::string origin = "https://127.0.0.1:" + std::to_string(exitThread.port);
  Clock::duration carrier{};
  std::uint64_t sent = 0, allocs = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto s = co_await DialWithLease(Context::background(), origin, kToken, pki.roots, nullptr, {}, nullptr, nullptr);
        if (!s) {
          state.SkipWithError(s.error().text().c_str());
          for (auto _ : state) {
          }
          co_return;
        }
        // Warm up: windows open, buffers grown, caches filled.
        for (int i = 0; i < 2000; ++i) co_await (*s)->WritePacket(pkt);
        co_await awaitCount(sink, 2000);
        std::uint64_t base = sink.packets.load();
        for (auto _ : state) {
          std::uint64_t before = allocations.load();
          auto start = Clock::now();
          for (std::uint64_t i = 0; i < kBatch; ++i) co_await (*s)->WritePacket(pkt);
          sent += kBatch;
          co_await awaitCount(sink, base + sent);
          auto took = Clock::now() - start;
          allocs += allocations.load() - before;
          carrier += took;
          state.SetIterationTime(std::chrono::duration<double>(took).count());
        }
        (*s)->Close();
      },
      asio::detached);
  io.run();

  // Baselines: the same frames straight over one TLS 1.3 connection, one
  // write per frame (what the carrier's framing asks of its transport) and
  // batched into 64 KiB writes (the most a TLS pipe gives).
  std::uint64_t total = sent ? sent : kBatch;
  double rawPPS = rawTLS(pki, pkt, total, false);
  double batchedPPS = rawTLS(pki, pkt, total, true);
  double carrierPPS = carrier.count() ? double(sent) / std::chrono::duration<double>(carrier).count() : 0;
  state.counters["carrier_pps"] = carrierPPS;
  state.counters["raw_tls_pps"] = rawPPS;
  state.counters["raw_tls_batched_pps"] = batchedPPS;
  state.counters["ratio"] = rawPPS > 0 ? carrierPPS / rawPPS : 0;
  state.counters["ratio_batched"] = batchedPPS > 0 ? carrierPPS / batchedPPS : 0;
  state.counters["allocs_per_packet"] = sent ? double(allocs) / double(sent) : 0;
  state.SetItemsProcessed(static_cast<std::int64_t>(sent));
}
BENCHMARK(BM_Carrier)->Arg(60)->Arg(1280)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// The other direction: the exit writes (one write and one flush per frame),
// our client reads into its own buffer.
void BM_CarrierDownlink(benchmark::State& state) {
  static const PKI pki;
  Bytes pkt = packetOf(static_cast<std::size_t>(state.range(0)));
  Sink sink;
  sink.downlink = pkt;
  ExitThread exitThread(pki, sink);
  asio::io_context io;
  std::string origin = "https://127.0.0.1:" + std::to_string(exitThread.port);
  Clock::duration took{};
  std::uint64_t got = 0, allocs = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto s = co_await DialWithLease(Context::background(), origin, kToken, pki.roots, nullptr, {}, nullptr, nullptr);
        if (!s) {
          state.SkipWithError(s.error().text().c_str());
          for (auto _ : state) {
          }
          co_return;
        }
        for (int i = 0; i < 2000; ++i) (void)co_await (*s)->ReadPacket();
        for (auto _ : state) {
          std::uint64_t before = allocations.load();
          auto start = Clock::now();
          for (std::uint64_t i = 0; i < kBatch; ++i) {
            auto p = co_await (*s)->ReadPacket();
            if (!p) state.SkipWithError("read failed");
          }
          auto d = Clock::now() - start;
          allocs += allocations.load() - before;
          got += kBatch;
          took += d;
          state.SetIterationTime(std::chrono::duration<double>(d).count());
        }
        (*s)->Close();
      },
      asio::detached);
  io.run();
  double pps = took.count() ? double(got) / std::chrono::duration<double>(took).count() : 0;
  double rawPPS = rawTLS(pki, pkt, got ? got : kBatch, false);
  state.counters["carrier_pps"] = pps;
  state.counters["raw_tls_pps"] = rawPPS;
  state.counters["ratio"] = rawPPS > 0 ? pps / rawPPS : 0;
  state.counters["allocs_per_packet"] = got ? double(allocs) / double(got) : 0;
  state.SetItemsProcessed(static_cast<std::int64_t>(got));
}
BENCHMARK(BM_CarrierDownlink)->Arg(60)->Arg(1280)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace marlevo::tunnel
