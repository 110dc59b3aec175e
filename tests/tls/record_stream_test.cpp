#include "tls/record_stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "tls/fixture.hpp"

namespace marlevo::tls::testing {
namespace {

// Turns of the loop, enough for a started wait to be pending.
asio::awaitable<void> turns(int n) {
  for (int i = 0; i < n; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// An idle stream holds no receive buffer and no large sealed-records
// buffer; a burst grows them and, once read and written, they go again.
TEST(RecordStream, BuffersFollowTheTraffic) {
  constexpr std::size_t kIdleMost = 4096;
  CertifiedKey key = cert("exit.example");
  ServerContext sctx = serverContext(serverConfig({{key}}));
  ClientContext cctx = clientContext(rootsOf({&key}));
  asio::io_context io;
  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        tcp::socket client(ex);
        co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        tcp::socket server = co_await acceptor.async_accept(asio::use_awaitable);
        auto s = RecordStream::server(sctx, std::move(server));
        auto c = RecordStream::client(cctx, std::move(client), "exit.example");
        EXPECT_TRUE(s && c);
        if (!s || !c) co_return;
        RecordStream& srv = **s;
        RecordStream& cli = **c;

        std::optional<Status> serverHandshake;
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
          serverHandshake = co_await srv.handshake(Context::background(), 5s);
        }, asio::detached);
        Status clientHandshake = co_await cli.handshake(Context::background(), 5s);
        while (!serverHandshake) co_await turns(1);
        EXPECT_TRUE(clientHandshake && *serverHandshake);

        // Both sides idle, the server waiting for its peer.
        bool readable = false;
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
          (void)co_await srv.waitReadable();
          readable = true;
        }, asio::detached);
        co_await turns(8);
        EXPECT_FALSE(readable);
        EXPECT_LE(srv.bufferBytes(), kIdleMost);
        EXPECT_LE(cli.bufferBytes(), kIdleMost);

        // A burst of 1 MiB.
        std::vector<std::uint8_t> burst(1 << 20, 0x5a);
        bool written = false;
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
          auto [ec, n] = co_await cli.writeAll(burst);
          EXPECT_FALSE(ec);
          EXPECT_EQ(n, burst.size());
          written = true;
        }, asio::detached);
        std::vector<std::uint8_t> got(64 * 1024);
        std::size_t total = 0, most = 0;
        while (total < burst.size()) {
          auto [ec, n] = co_await srv.readSome(got);
          EXPECT_FALSE(ec);
          if (ec) co_return;
          total += n;
          most = std::max(most, srv.bufferBytes());
        }
        while (!written) co_await turns(1);
        EXPECT_TRUE(readable);
        EXPECT_GT(most, std::size_t{16 * 1024});
        EXPECT_LE(cli.bufferBytes(), kIdleMost);

        // Idle again: the receive buffer goes with the next wait.
        readable = false;
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
          (void)co_await srv.waitReadable();
          readable = true;
        }, asio::detached);
        co_await turns(8);
        EXPECT_FALSE(readable);
        EXPECT_LE(srv.bufferBytes(), kIdleMost);
        cli.lowest_layer().close();
        co_await turns(8);
        srv.lowest_layer().close();
        finished = true;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace marlevo::tls::testing
