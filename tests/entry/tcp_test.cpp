#include <gtest/gtest.h>

#include <thread>

#include "entry/entry.hpp"
#include "support.hpp"

namespace marlevo::entry {
namespace {

using namespace testing;
using asio::ip::tcp;

// The relay on 127.0.0.1 in front of a listener the test accepts from.
struct TCPRelay {
  explicit TCPRelay(int limit = kConnectionLimit, Duration idle = kIdleTimeout, std::uint16_t upstreamPort = 0)
      : exit(tcpListener()) {
    raiseDescriptorLimit();
    auto ln = listenTCP(relay.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    EXPECT_TRUE(ln) << ln.error().text();
    port = ln->local_endpoint().port();
    AddrPort upstream = upstreamAt(upstreamPort ? upstreamPort : portOf(exit.get()));
    relay.start([ln = std::make_shared<tcp::acceptor>(std::move(*ln)), upstream, limit, idle](Context ctx) {
      return Serve(ctx, std::move(*ln), upstream, limit, TCPOptions{{}, idle});
    });
  }
  Fd exit;
  Running relay;
  std::uint16_t port = 0;
};

TEST(TCPRelay, RefusesUpstreamsThatAreNotUnicastAndLimitsBelowOne) {
  struct Case {
    AddrPort upstream;
    int limit;
  };
  const Case cases[] = {
      {AddrPort(IPAddr::v4(0, 0, 0, 0), 443), 128},
      {AddrPort(IPAddr::v6({}), 443), 128},
      {AddrPort(IPAddr::v4(224, 0, 0, 1), 443), 128},
      {AddrPort(IPAddr::v4(192, 0, 2, 1), 0), 128},
      {AddrPort(), 128},
      {AddrPort(IPAddr::v4(192, 0, 2, 1), 443), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.upstream.toString() + " limit " + std::to_string(c.limit));
    Running r;
    auto ln = listenTCP(r.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    ASSERT_TRUE(ln);
    const std::uint16_t port = ln->local_endpoint().port();
    r.start([ln = std::make_shared<tcp::acceptor>(std::move(*ln)), c](Context ctx) {
      return Serve(ctx, std::move(*ln), c.upstream, c.limit);
    });
    auto result = r.wait();
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_TRUE(is(result->error(), errs::invalidTCPRelay()));
    EXPECT_EQ(result->error().text(), "entry requires a unicast exit IP:port and positive connection limit");
    EXPECT_FALSE(dialTCP(port)) << "the listener is still open";
  }
}

// The client half-closes: the upstream sees the end of its request while
// its reply still reaches the client, and then the client sees the end.
TEST(TCPRelay, PassesHalfCloseOnWhileRepliesFlow) {
  TCPRelay r;
  Fd client = dialTCP(r.port);
  ASSERT_TRUE(client);
  Fd up = acceptOne(r.exit);
  ASSERT_TRUE(up);
  ASSERT_TRUE(sendAll(client, "request"));
  ASSERT_EQ(::shutdown(client.get(), SHUT_WR), 0);
  EXPECT_EQ(readN(up, 7), "request");
  EXPECT_EQ(readOnce(up), ReadEnd::eof) << "the upstream was not half-closed";

  std::string big(1 << 20, 'r');
  ASSERT_TRUE(sendAll(up, big));
  EXPECT_EQ(readN(client, big.size()), big);
  up.reset();
  EXPECT_EQ(readOnce(client), ReadEnd::eof);

  auto stopped = r.relay.stop();
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(is(stopped->error(), marlevo::errs::canceled()));
}

// With every slot taken, a new connection is accepted and closed at once;
// once a relayed connection ends, its slot serves the next one.
TEST(TCPRelay, ClosesConnectionsOverTheLimitAtOnce) {
  TCPRelay r;
  std::vector<Fd> clients, ups;
  for (int i = 0; i < kConnectionLimit; ++i) {
    clients.push_back(dialTCP(r.port));
    ASSERT_TRUE(clients.back()) << i;
    ups.push_back(acceptOne(r.exit));
    ASSERT_TRUE(ups.back()) << i;
  }
  Fd over = dialTCP(r.port);
  ASSERT_TRUE(over);
  auto before = std::chrono::steady_clock::now();
  ReadEnd end = readOnce(over);
  EXPECT_NE(end, ReadEnd::data);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s) << "the connection over the limit was not closed";
  // The relayed ones still carry bytes.
  ASSERT_TRUE(sendAll(clients.front(), "a"));
  EXPECT_EQ(readN(ups.front(), 1), "a");

  // A reset ends one relayed connection; its slot is given back.
  linger hard{1, 0};
  ::setsockopt(clients.back().get(), SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
  clients.back().reset();
  EXPECT_NE(readOnce(ups.back()), ReadEnd::data);
  bool relayed = false;
  for (int attempt = 0; attempt < 50 && !relayed; ++attempt) {
    Fd next = dialTCP(r.port);
    ASSERT_TRUE(next);
    // An accepted and relayed connection reaches the upstream listener.
    timeval tv{0, 100 * 1000};
    ::setsockopt(r.exit.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    Fd up = acceptOne(r.exit);
    if (up && sendAll(next, "b") && readN(up, 1) == "b") relayed = true;
  }
  EXPECT_TRUE(relayed) << "the freed slot was not used again";
}

// A pair without a byte either way for the idle period is closed both ways;
// a byte now and then, in either direction, keeps it open.
TEST(TCPRelay, IdlePairsCloseAndTrafficEitherWayKeepsThemOpen) {
  constexpr auto idle = 400ms;
  TCPRelay r(kConnectionLimit, idle);
  Fd quietClient = dialTCP(r.port);
  Fd quietUp = acceptOne(r.exit);
  Fd busyClient = dialTCP(r.port);
  Fd busyUp = acceptOne(r.exit);
  ASSERT_TRUE(quietClient && quietUp && busyClient && busyUp);

  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(idle / 2);
    // Alternate: the client's bytes, then the upstream's.
    const Fd& from = i % 2 ? busyUp : busyClient;
    const Fd& to = i % 2 ? busyClient : busyUp;
    ASSERT_TRUE(sendAll(from, "k")) << i;
    ASSERT_EQ(readN(to, 1), "k") << "round " << i;
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3 * idle);
  // The quiet pair ended long ago, both ways.
  EXPECT_NE(readOnce(quietClient), ReadEnd::data);
  EXPECT_NE(readOnce(quietUp), ReadEnd::data);
  // And the busy one does once it goes quiet.
  setTimeout(busyClient.get(), 3s);
  auto quietSince = std::chrono::steady_clock::now();
  EXPECT_EQ(readOnce(busyClient), ReadEnd::eof);
  auto closedAfter = std::chrono::steady_clock::now() - quietSince;
  EXPECT_GE(closedAfter, idle - 50ms);
  EXPECT_LT(closedAfter, idle * 3);
}

TEST(TCPRelay, ClosesTheClientWhenTheUpstreamCannotBeReached) {
  Fd unused = tcpListener();
  const std::uint16_t closedPort = portOf(unused.get());
  unused.reset();
  TCPRelay r(kConnectionLimit, kIdleTimeout, closedPort);
  Fd client = dialTCP(r.port);
  ASSERT_TRUE(client);
  EXPECT_NE(readOnce(client), ReadEnd::data);
  // The relay goes on: the failed flow stopped nothing.
  Fd again = dialTCP(r.port);
  ASSERT_TRUE(again);
  EXPECT_NE(readOnce(again), ReadEnd::data);
  auto stopped = r.relay.stop();
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(is(stopped->error(), marlevo::errs::canceled()));
}

// Ending the context closes every relayed connection, and Serve returns
// only after they have ended.
TEST(TCPRelay, CancellationClosesRelayedConnections) {
  TCPRelay r;
  Fd client = dialTCP(r.port);
  Fd up = acceptOne(r.exit);
  ASSERT_TRUE(client && up);
  ASSERT_TRUE(sendAll(client, "x"));
  ASSERT_EQ(readN(up, 1), "x");
  auto stopped = r.relay.stop();
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(is(stopped->error(), marlevo::errs::canceled()));
  EXPECT_NE(readOnce(client), ReadEnd::data);
  EXPECT_NE(readOnce(up), ReadEnd::data);
}

}  // namespace
}  // namespace marlevo::entry
