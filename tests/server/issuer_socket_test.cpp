// The issuer socket as the exit serves it: behind the connection limit of
// 16, a 17th connection is closed at once and a freed slot serves again.
#include <sys/stat.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "api/socket.hpp"
#include "server/listener.hpp"

namespace marlevo::server {
namespace {

using namespace std::chrono_literals;
using Local = asio::local::stream_protocol;

TEST(IssuerSocket, SixteenConnectionsAtOnce) {
  char tmpl[] = "/tmp/marlevo-issuer-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  profile::IssuanceConfig settings;
  settings.socket = dir + "/issuer.sock";

  asio::io_context io;
  auto socket = api::listenIssuer(io.get_executor(), settings);
  ASSERT_TRUE(socket) << socket.error().text();
  std::vector<std::string> reasons;
  ConnectionListener limited(std::move(socket->listener), api::kIssuerConnectionLimit,
                             [&](std::string_view r) { reasons.emplace_back(r); }, WhenFull::refuse);
  auto answer = http::handlerFunc([](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    w.writeHeader(204);
    co_return;
  });
  Context ctx = Context::background().child();
  auto serve = [&]() -> asio::awaitable<void> { (void)co_await api::serveIssuer(ctx, limited, answer); };
  asio::co_spawn(io, serve, asio::detached);
  std::thread loop([&] { io.run(); });

  asio::io_context client;
  auto waitActive = [&](int n) {
    for (int i = 0; i < 200 && limited.active() != n; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(limited.active(), n);
  };
  std::vector<Local::socket> idle;
  for (int i = 0; i < api::kIssuerConnectionLimit; ++i) {
    idle.emplace_back(client);
    idle.back().connect(Local::endpoint(settings.socket));
  }
  waitActive(api::kIssuerConnectionLimit);

  // One more is closed without an answer.
  Local::socket extra(client);
  extra.connect(Local::endpoint(settings.socket));
  char byte;
  boost::system::error_code ec;
  extra.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);

  // A freed slot serves the next one.
  idle.pop_back();
  waitActive(api::kIssuerConnectionLimit - 1);
  Local::socket next(client);
  next.connect(Local::endpoint(settings.socket));
  asio::write(next, asio::buffer(std::string("POST /v1/peers HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
  std::string got(64, '\0');
  std::size_t n = asio::read(next, asio::buffer(got), ec);
  got.resize(n);
  EXPECT_EQ(got.rfind("HTTP/1.1 204 ", 0), 0u) << got;

  ctx.cancel();
  loop.join();
  socket->close();
  struct stat st {};
  EXPECT_NE(::lstat(settings.socket.c_str(), &st), 0);
  EXPECT_EQ(reasons, std::vector<std::string>{"connection_limit"});
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace marlevo::server
