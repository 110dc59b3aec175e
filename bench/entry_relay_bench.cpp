// The entry relay over loopback against the same sockets without it, in one
// run: what relaying costs per byte (TCP, by splice) and per datagram (UDP).
//   BM_TCP/direct, BM_TCP/entry   a stream of 256 KiB writes to a sink that
//                                 a thread drains; bytes per second
//   BM_UDP/direct, BM_UDP/entry   batches of 32 datagrams of 1200 bytes to a
//                                 sink; datagrams per second
// Counters: allocs_per_datagram (heap allocations of the whole process per
// datagram, steady state), lost (datagrams not arrived within 100 ms).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>

#include "core/loops.hpp"
#include "entry/entry.hpp"
#include "support/allocations.hpp"

using namespace marlevo;
using namespace std::chrono_literals;

namespace {

constexpr int kBatch = 32;
constexpr std::size_t kDatagram = 1200;
constexpr std::size_t kWrite = 256 * 1024;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

std::uint16_t portOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

int boundSocket(int type) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  auto a = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  return fd;
}

void connectTo(int fd, std::uint16_t port) {
  auto a = loopback(port);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
}

// The relay on its own loop thread until destroyed.
class Relay {
 public:
  explicit Relay(std::uint16_t upstreamPort, bool udp) {
    AddrPort upstream(IPAddr::v4(127, 0, 0, 1), upstreamPort);
    asio::ip::tcp::endpoint at(asio::ip::address_v4::loopback(), 0);
    auto done = [p = std::make_shared<std::promise<void>>(std::move(done_))](std::exception_ptr, Status) {
      p->set_value();
    };
    if (udp) {
      auto s = entry::bindUDP(loop_.executor(), at);
      port = s->local_endpoint().port();
      asio::co_spawn(loop_.executor(),
                     entry::ServeUDP(ctx_, std::move(*s), upstream, entry::kAssociationLimit, entry::kUDPIdleTimeout),
                     done);
    } else {
      auto ln = entry::listenTCP(loop_.executor(), at);
      port = ln->local_endpoint().port();
      asio::co_spawn(loop_.executor(), entry::Serve(ctx_, std::move(*ln), upstream, entry::kConnectionLimit), done);
    }
  }
  ~Relay() {
    ctx_.cancel();
    finished_.wait();
  }
  std::uint16_t port = 0;

 private:
  Context ctx_ = Context::background().child();
  std::promise<void> done_;
  std::future<void> finished_ = done_.get_future();
  LoopThread loop_;
};

void BM_TCP(benchmark::State& state, bool viaEntry) {
  int listener = boundSocket(SOCK_STREAM);
  ::listen(listener, 16);
  std::optional<Relay> relay;
  if (viaEntry) relay.emplace(portOf(listener), false);
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  connectTo(client, viaEntry ? relay->port : portOf(listener));
  int sink = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  std::atomic<std::uint64_t> received{0};
  std::thread drain([&] {
    std::string b(1 << 20, '\0');
    for (;;) {
      ssize_t n = ::recv(sink, b.data(), b.size(), 0);
      if (n <= 0) return;
      received.fetch_add(std::uint64_t(n), std::memory_order_relaxed);
    }
  });
  std::string chunk(kWrite, 'x');
  std::uint64_t sent = 0;
  for (auto _ : state) {
    std::size_t off = 0;
    while (off < chunk.size()) {
      ssize_t n = ::send(client, chunk.data() + off, chunk.size() - off, MSG_NOSIGNAL);
      if (n <= 0) {
        state.SkipWithError("send failed");
        break;
      }
      off += std::size_t(n);
    }
    sent += chunk.size();
  }
  // Count only what arrived.
  auto end = std::chrono::steady_clock::now() + 5s;
  while (received.load() < sent && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  state.SetBytesProcessed(std::int64_t(received.load()));
  ::shutdown(client, SHUT_WR);
  drain.join();
  ::close(client);
  ::close(sink);
  relay.reset();
  ::close(listener);
}

void BM_UDP(benchmark::State& state, bool viaEntry) {
  int sink = boundSocket(SOCK_DGRAM);
  int big = 8 << 20;
  ::setsockopt(sink, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
  timeval tv{0, 100 * 1000};
  ::setsockopt(sink, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::optional<Relay> relay;
  if (viaEntry) relay.emplace(portOf(sink), true);
  int client = boundSocket(SOCK_DGRAM);
  connectTo(client, viaEntry ? relay->port : portOf(sink));
  std::string d(kDatagram, 'q');
  d[0] = char(0xC0);
  d[1] = d[2] = d[3] = 0;
  d[4] = 1;  // a QUIC v1 Initial opens the association
  std::string b(entry::kMaxDatagram, '\0');
  std::uint64_t lost = 0;
  auto roundTrip = [&] {
    for (int i = 0; i < kBatch; ++i) ::send(client, d.data(), d.size(), 0);
    for (int i = 0; i < kBatch; ++i) {
      if (::recv(sink, b.data(), b.size(), 0) < 0) {
        lost += std::uint64_t(kBatch - i);
        break;
      }
    }
  };
  roundTrip();  // the association and the buffers exist before counting
  lost = 0;
  std::uint64_t allocs0 = bench::allocations.load();
  for (auto _ : state) roundTrip();
  std::uint64_t datagrams = std::uint64_t(state.iterations()) * kBatch;
  state.SetItemsProcessed(std::int64_t(datagrams));
  state.counters["lost"] = double(lost);
  state.counters["allocs_per_datagram"] = double(bench::allocations.load() - allocs0) / double(datagrams);
  ::close(client);
  relay.reset();
  ::close(sink);
}

BENCHMARK_CAPTURE(BM_TCP, direct, false)->UseRealTime()->MinTime(1.0);
BENCHMARK_CAPTURE(BM_TCP, entry, true)->UseRealTime()->MinTime(1.0);
BENCHMARK_CAPTURE(BM_UDP, direct, false)->UseRealTime()->MinTime(1.0);
BENCHMARK_CAPTURE(BM_UDP, entry, true)->UseRealTime()->MinTime(1.0);

}  // namespace
