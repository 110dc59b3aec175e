// QUIC over loopback against raw UDP of the same sizes, in one run: the cost
// of packet protection, framing and acknowledgements per byte.
//   BM_RawUdp/<size>        send and receive `size`-byte datagrams on two sockets
//   BM_QuicDatagram/<size>  DATAGRAM frames of `size` bytes, client to server
//   BM_QuicStream           one stream under the tunnel's flow-control windows
// Each iteration moves a batch and waits until the receiver has it all.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "quic/endpoint.hpp"
#include "support/allocations.hpp"
#include "support/loop.hpp"
#include "support/tls.hpp"

using namespace marlevo;
using namespace std::chrono_literals;


namespace {

constexpr int kBatch = 32;
const AddrPort kLoopback{IPAddr::v4(127, 0, 0, 1), 0};

void BM_RawUdp(benchmark::State& state) {
  asio::io_context io;
  auto a = *quic::UdpSocket::open(io.get_executor(), kLoopback);
  auto b = *quic::UdpSocket::open(io.get_executor(), kLoopback);
  std::size_t size = static_cast<std::size_t>(state.range(0));
  Bytes payload(size, 0x5a);
  std::vector<quic::OutPacket> pkts(kBatch, quic::OutPacket{payload.data(), payload.size()});
  Bytes buf(65536);
  quic::SockAddr from;
  std::uint64_t lost = 0;
  for (auto _ : state) {
    auto sent = a->send(b->local(), pkts);
    if (!sent || sent->blocked) state.SkipWithError("send failed");
    int got = 0;
    auto end = std::chrono::steady_clock::now() + 100ms;
    while (got < kBatch && std::chrono::steady_clock::now() < end) {
      auto r = b->receive(buf, from);
      if (r && *r) ++got;
    }
    lost += static_cast<std::uint64_t>(kBatch - got);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch * static_cast<std::int64_t>(size));
  state.counters["lost"] = static_cast<double>(lost);
}

// A client and a server connection on one loop.
struct QuicPair {
  asio::io_context io;
  std::shared_ptr<quic::Server> server;
  std::shared_ptr<quic::Connection> client, accepted;
  std::uint64_t datagrams = 0;
  std::uint64_t streamBytes = 0;

  QuicPair() {
    bench::LoopbackPki pki;
    quic::ServerOptions so;
    so.transport.keepAlive = 0ms;
    server = *quic::Server::listen(io.get_executor(), kLoopback, pki.server(), so);
    auto clientTls = pki.client();
    quic::DialOptions o;
    o.transport.keepAlive = 0ms;
    asio::co_spawn(
        io,
        [this, clientTls, o]() -> asio::awaitable<void> {
          auto c = co_await quic::dial(Context::background(), server->address(), clientTls, o);
          if (c) client = *c;
        },
        asio::detached);
    asio::co_spawn(
        io,
        [this]() -> asio::awaitable<void> {
          auto c = co_await server->accept(Context::background());
          if (!c) co_return;
          accepted = *c;
          asio::co_spawn(io, drainDatagrams(accepted), asio::detached);
          asio::co_spawn(io, drainStreams(accepted), asio::detached);
        },
        asio::detached);
    runUntil([&] { return client && accepted; }, 5s);
  }
  ~QuicPair() {
    if (client) client->close(0);
    server->close();
    io.run_for(50ms);
  }
  asio::awaitable<void> drainDatagrams(std::shared_ptr<quic::Connection> c) {
    Bytes d;
    while (co_await c->receiveDatagram(c->context(), d)) ++datagrams;
  }
  asio::awaitable<void> drainStreams(std::shared_ptr<quic::Connection> c) {
    auto st = co_await c->acceptStream(c->context());
    if (!st) co_return;
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      auto n = co_await (*st)->read(c->context(), buf);
      if (!n) co_return;
      streamBytes += *n;
    }
  }
  template <class P>
  bool runUntil(P done, std::chrono::milliseconds limit) {
    return marlevo::bench::runUntil(io, done, limit);
  }
};

void BM_QuicDatagram(benchmark::State& state) {
  QuicPair p;
  if (!p.client) {
    state.SkipWithError("no connection");
    return;
  }
  std::size_t size = static_cast<std::size_t>(state.range(0));
  Bytes payload(size, 0x5a);
  std::uint64_t expected = 0, late = 0;
  std::uint64_t allocs0 = marlevo::bench::allocations.load();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) (void)p.client->sendDatagram(payload);
    expected += kBatch;
    if (!p.runUntil([&] { return p.datagrams >= expected; }, 100ms)) {
      late += expected - p.datagrams;
      expected = p.datagrams;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch * static_cast<std::int64_t>(size));
  state.counters["lost"] = static_cast<double>(late);
  state.counters["dropped_at_send"] = static_cast<double>(p.client->datagramStats().dropped);
  state.counters["allocs_per_datagram"] =
      static_cast<double>(marlevo::bench::allocations.load() - allocs0) / static_cast<double>(state.iterations() * kBatch);
}

void BM_QuicStream(benchmark::State& state) {
  QuicPair p;
  if (!p.client) {
    state.SkipWithError("no connection");
    return;
  }
  constexpr std::size_t kChunk = 256 * 1024;
  std::vector<std::uint8_t> chunk(kChunk, 0x33);
  std::shared_ptr<quic::Stream> st;
  asio::co_spawn(
      p.io,
      [&]() -> asio::awaitable<void> {
        auto s = co_await p.client->openStream(p.client->context());
        if (s) st = *s;
      },
      asio::detached);
  p.runUntil([&] { return st != nullptr; }, 2s);
  std::uint64_t target = 0;
  std::uint64_t allocs0 = marlevo::bench::allocations.load();
  for (auto _ : state) {
    bool written = false;
    asio::co_spawn(
        p.io,
        [&]() -> asio::awaitable<void> {
          (void)co_await st->write(p.client->context(), chunk);
          written = true;
        },
        asio::detached);
    target += kChunk;
    if (!p.runUntil([&] { return written && p.streamBytes >= target; }, 10s)) {
      state.SkipWithError("stream stalled");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kChunk));
  // Includes the coroutine that writes each chunk.
  state.counters["allocs_per_chunk"] =
      static_cast<double>(marlevo::bench::allocations.load() - allocs0) / static_cast<double>(state.iterations());
}

}  // namespace

BENCHMARK(BM_RawUdp)->Arg(100)->Arg(1200);
BENCHMARK(BM_QuicDatagram)->Arg(100)->Arg(1200);
BENCHMARK(BM_QuicStream);
