// CONNECT-IP over loopback against the QUIC datagrams it rides on, in one run:
// what the session layer (filters, hop, context ID, HTTP datagram framing,
// the exit handler's stream) costs per packet.
//   BM_QuicDatagram/<size>  DATAGRAM frames of `size` bytes, client to server
//   BM_ConnectIP/<size>     `size`-byte IP packets from our client's stream to
//                           the exit handler's session function
// Each iteration moves a batch and waits until the receiver has it all.
// Counters: lost (not arrived within 100 ms), allocs_per_packet (heap
// allocations of the whole process per packet, steady state).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "http/h3/server.hpp"
#include "masque/client.hpp"
#include "masque/server.hpp"
#include "packet/packet.hpp"
#include "quic/endpoint.hpp"
#include "support/allocations.hpp"
#include "support/loop.hpp"
#include "support/tls.hpp"
#include "carrier/token.hpp"

using namespace marlevo;
using namespace std::chrono_literals;
using marlevo::bench::LoopbackPki;
using marlevo::bench::runUntil;

namespace {

constexpr int kBatch = 32;
const AddrPort kLoopback{IPAddr::v4(127, 0, 0, 1), 0};
const IPAddr kClient = IPAddr::v4(10, 77, 0, 9);
const IPAddr kRemote = IPAddr::v4(198, 51, 100, 7);

quic::TransportConfig transport() {
  quic::TransportConfig t;
  t.keepAlive = 0ms;
  return t;
}

// Packets per second, the packets not arrived in time, and the heap
// allocations per packet since `allocs0`.
void report(benchmark::State& state, std::uint64_t lost, std::uint64_t allocs0) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch);
  state.counters["lost"] = static_cast<double>(lost);
  state.counters["allocs_per_packet"] =
      static_cast<double>(bench::allocations.load() - allocs0) / static_cast<double>(state.iterations() * kBatch);
}

asio::awaitable<void> drain(std::shared_ptr<quic::Connection> c, std::uint64_t* count) {
  Bytes d;
  for (;;) {
    Status got = co_await c->receiveDatagram(c->context(), d);
    if (!got) co_return;
    ++*count;
  }
}

void BM_QuicDatagram(benchmark::State& state) {
  asio::io_context io;
  LoopbackPki pki;
  quic::ServerOptions so;
  so.transport = transport();
  auto server = *quic::Server::listen(io.get_executor(), kLoopback, pki.server(), so);
  auto clientTls = pki.client();
  std::shared_ptr<quic::Connection> client, accepted;
  std::uint64_t received = 0;
  quic::DialOptions o;
  o.transport = transport();
  asio::co_spawn(io, quic::dial(Context::background(), server->address(), clientTls, o),
                 [&](std::exception_ptr, Result<std::shared_ptr<quic::Connection>> c) {
                   if (c) client = *c;
                 });
  asio::co_spawn(io, server->accept(Context::background()),
                 [&](std::exception_ptr, Result<std::shared_ptr<quic::Connection>> c) {
                   if (!c) return;
                   accepted = *c;
                   asio::co_spawn(io, drain(accepted, &received), asio::detached);
                 });
  if (!runUntil(io, [&] { return client && accepted; }, 5s)) {
    state.SkipWithError("no connection");
    return;
  }
  Bytes payload(static_cast<std::size_t>(state.range(0)), 0x5a);
  std::uint64_t expected = 0, lost = 0;
  std::uint64_t allocs0 = bench::allocations.load();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) (void)client->sendDatagram(payload);
    expected += kBatch;
    if (!runUntil(io, [&] { return received >= expected; }, 100ms)) {
      lost += expected - received;
      expected = received;
    }
  }
  report(state, lost, allocs0);
  client->close(0);
  server->close();
  io.restart();
  io.run_for(50ms);
}

// The exit's session function: counts the packets it reads.
asio::awaitable<Status> countPackets(carrier::EndpointPtr s, std::uint64_t* count) {
  for (;;) {
    auto got = co_await s->ReadPacket();
    if (!got) co_return fail(got.error());
    ++*count;
  }
}

void BM_ConnectIP(benchmark::State& state) {
  asio::io_context io;
  LoopbackPki pki;
  Context ctx = Context::background().child();
  std::uint64_t received = 0;
  auto admit = [](const http::Request& r) {
    masque::Admitted a;
    a.status = 200;
    a.session = r.context.child();
    a.peerID = "bench";
    a.addresses = {kClient};
    return a;
  };
  auto session = [&received](Context, std::string, carrier::EndpointPtr s) { return countPackets(s, &received); };
  auto handler = masque::NewObservedHandler(nullptr, admit, session, nullptr);
  auto sock = *quic::UdpSocket::open(io.get_executor(), kLoopback);
  AddrPort at = sock->local().addrPort();
  http::h3::ServeOptions so;
  so.transport = transport();
  asio::co_spawn(io, http::h3::ServeObserved(ctx, sock, pki.server(), handler, 8, nullptr, so), asio::detached);

  masque::DialRequest rq;
  rq.origin = "https://127.0.0.1:" + std::to_string(at.port());
  rq.token = *carrier::NewToken();
  rq.dialAddress = at.toString();
  rq.tls.roots = pki.roots();
  rq.addresses = {kClient};
  masque::DialLimits limits;
  limits.transport = transport();
  carrier::EndpointPtr stream;
  Error dialErr;
  asio::co_spawn(io, masque::Dial(ctx, rq, limits), [&](std::exception_ptr, Result<carrier::EndpointPtr> s) {
    if (s) stream = *s;
    else dialErr = s.error();
  });
  if (!runUntil(io, [&] { return stream || dialErr; }, 5s) || !stream) {
    state.SkipWithError(dialErr ? dialErr.text().c_str() : "no session");
    return;
  }
  std::size_t size = static_cast<std::size_t>(state.range(0));
  Bytes packet = *packet::Datagram(kClient, kRemote, 17, Bytes(size - packet::kIPv4HeaderLen, 0x5a));
  std::uint64_t expected = 0, lost = 0;
  bool wrote = false;
  auto writeBatch = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kBatch; ++i) {
      Status w = co_await stream->WritePacket(packet);
      (void)w;
    }
    wrote = true;
  };
  std::uint64_t allocs0 = bench::allocations.load();
  for (auto _ : state) {
    wrote = false;
    asio::co_spawn(io, writeBatch(), asio::detached);
    expected += kBatch;
    if (!runUntil(io, [&] { return wrote && received >= expected; }, 100ms)) {
      lost += expected - received;
      expected = received;
    }
  }
  // The allocations include the coroutine that writes each batch.
  report(state, lost, allocs0);
  (void)stream->Close();
  ctx.cancel();
  io.restart();
  io.run_for(50ms);
}

}  // namespace

BENCHMARK(BM_QuicDatagram)->Arg(1282);
BENCHMARK(BM_ConnectIP)->Arg(1280);
