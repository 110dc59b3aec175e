// The TCP relay: the accept loop with its slots, and the relay of one
// connection from dial to close.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <csignal>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "entry/entry.hpp"
#include "entry/splice.hpp"

namespace marlevo::entry {

namespace errs {
MARLEVO_SENTINEL(invalidTCPRelay, "entry requires a unicast exit IP:port and positive connection limit")
}  // namespace errs

namespace {

using asio::ip::tcp;
using detail::activityConn;
using detail::Pipe;

tcp::endpoint endpointOf(const AddrPort& ap) {
  boost::system::error_code ignored;
  // The text form keeps an IPv6 zone, which make_address turns into a scope.
  return tcp::endpoint(asio::ip::make_address(ap.addr().toString(), ignored), ap.port());
}

// splice(2) into a socket whose peer has gone raises SIGPIPE (unlike send
// with MSG_NOSIGNAL); the relay wants EPIPE instead.
void ignoreBrokenPipe() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

void setKeepAlive(tcp::socket& s) {
  int fd = s.native_handle();
  int on = 1;
  int secs = int(kKeepAlive.count());
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof(secs));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof(secs));
}

// The relay's own copies must not hold small segments back (Nagle): the
// endpoints decide their batching, the relay only passes it on.
void prepare(tcp::socket& s) {
  boost::system::error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);
  s.native_non_blocking(true, ignored);
}

// Both connections of one relayed pair and the pair's idle deadline.
struct Pair {
  Pair(tcp::socket c, tcp::socket u, Duration idle)
      : client(std::move(c)), upstream(std::move(u)), deadline{idle, {}}, watchdog(client.get_executor()) {
    deadline.touch();
  }
  tcp::socket client;
  tcp::socket upstream;
  detail::Deadline deadline;
  asio::steady_timer watchdog;
  bool finished = false;

  void closeBoth() {
    boost::system::error_code ignored;
    client.close(ignored);
    upstream.close(ignored);
  }
};

// Sleeps until the pair's deadline; one that has not moved meanwhile ends
// the pair. Wakes once per idle period, not once per read.
asio::awaitable<void> watchIdle(std::shared_ptr<Pair> p) {
  while (!p->finished) {
    p->watchdog.expires_at(p->deadline.at);
    co_await p->watchdog.async_wait(asio::as_tuple(asio::use_awaitable));
    if (p->finished) co_return;
    if (std::chrono::steady_clock::now() >= p->deadline.at) {
      p->closeBoth();
      co_return;
    }
  }
}

// One direction; a failure (also the other side's close) ends both.
asio::awaitable<void> direction(std::shared_ptr<Pair> p, activityConn src, Pipe& pipe) {
  Status copied = co_await detail::spliceCopy(src, pipe);
  if (!copied) p->closeBoth();
}

// Slots and running relays of one Serve, shared with the relays, which may
// end on other loops.
struct Slots {
  explicit Slots(asio::any_io_executor ex, int limit)
      : limit(limit), executor(ex), drained(ex, asio::steady_timer::time_point::max()) {}
  const int limit;
  std::atomic<int> taken{0};
  asio::any_io_executor executor;
  asio::steady_timer drained;  // belongs to Serve's executor

  bool tryTake() {
    int n = taken.load();
    while (n < limit) {
      if (taken.compare_exchange_weak(n, n + 1)) return true;
    }
    return false;
  }
  static void give(const std::shared_ptr<Slots>& s) {
    if (s->taken.fetch_sub(1) == 1) asio::post(s->executor, [s] { s->drained.cancel(); });
  }
};

}  // namespace

asio::awaitable<void> forward(Context ctx, tcp::socket client, AddrPort upstream, Duration idle) {
  ignoreBrokenPipe();
  auto ex = client.get_executor();
  boost::system::error_code ignored;

  tcp::socket up(ex);
  {
    Context dialing = ctx.withTimeout(kDialTimeout);
    CancelScope scope(dialing, ex);
    auto [ec] = co_await up.async_connect(endpointOf(upstream), scope.token());
    if (ec || ctx.done()) {
      client.close(ignored);
      co_return;
    }
  }
  setKeepAlive(up);
  prepare(up);
  prepare(client);
  auto toUpstream = Pipe::open();
  auto toClient = Pipe::open();
  if (!toUpstream || !toClient) {
    up.close(ignored);
    client.close(ignored);
    co_return;
  }

  auto p = std::make_shared<Pair>(std::move(client), std::move(up), idle);
  Registration watch = ctx.onDone([p, ex] { asio::post(ex, [p] { p->closeBoth(); }); });
  asio::co_spawn(ex, watchIdle(p), asio::detached);

  using namespace asio::experimental::awaitable_operators;
  co_await (direction(p, activityConn{p->client, p->upstream, p->deadline}, *toUpstream) &&
            direction(p, activityConn{p->upstream, p->client, p->deadline}, *toClient));

  watch.reset();
  p->finished = true;
  p->watchdog.cancel();
  p->upstream.close(ignored);
  p->client.close(ignored);
}

bool unicastUpstream(const AddrPort& upstream) {
  const IPAddr& a = upstream.addr();
  return a.valid() && upstream.port() != 0 && !a.isUnspecified() && !a.isMulticast();
}

asio::awaitable<Status> Serve(Context ctx, tcp::acceptor listener, AddrPort upstream, int limit, TCPOptions options) {
  boost::system::error_code ignored;
  if (!unicastUpstream(upstream) || limit < 1) {
    listener.close(ignored);
    co_return fail(errs::invalidTCPRelay());
  }
  auto ex = co_await asio::this_coro::executor;
  Context serving = ctx.child();
  auto slots = std::make_shared<Slots>(ex, limit);
  if (options.executors.empty()) options.executors.push_back(listener.get_executor());
  std::size_t next = 0;

  Error acceptErr;
  {
    CancelScope scope(serving, ex);
    for (;;) {
      auto& loop = options.executors[next++ % options.executors.size()];
      auto [ec, conn] = co_await listener.async_accept(loop, scope.token());
      if (ec) {
        acceptErr = Error::fromSystem(ec, "accept");
        break;
      }
      if (!slots->tryTake()) {
        conn.close(ignored);
        continue;
      }
      asio::co_spawn(loop, forward(serving, std::move(conn), upstream, options.idle),
                     [slots](std::exception_ptr) { Slots::give(slots); });
    }
  }

  serving.cancel();
  while (slots->taken.load() > 0) {
    co_await slots->drained.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  listener.close(ignored);
  // A listener that failed on its own says why; one stopped from outside
  // says that.
  if (ctx.done()) co_return fail(ctx.err());
  co_return fail(acceptErr);
}

}  // namespace marlevo::entry
