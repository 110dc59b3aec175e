// A session that the exit ends by itself: the router's pump sees the client's
// body end or a bad frame, closes the stream, and that close cancels the
// session, whose end closes the stream again. The exit must come out of it
// with the peer's slot and admission given back and the loop still serving.
#include <gtest/gtest.h>

#include "core/loops.hpp"
#include "netdev/pipe.hpp"
#include "server/serve.hpp"
#include "tunnel/exit_fixture.hpp"

namespace marlevo::server {
namespace {

using namespace marlevo::tunnel::testing;
using marlevo::testing::runUntil;

// An exit whose sessions go through the real packet router into an
// in-memory device.
struct RoutedExit {
  RoutedExit() {
    auto r = netdev::NewRouterWithDownlink(device, {{"peer-1", {IPAddr::v4(10, 0, 0, 2)}}}, kDownlinkQueueDepth);
    EXPECT_TRUE(r) << r.error().text();
    router = *r;
    asio::co_spawn(loop.executor(), router->Run(ctx), [this](std::exception_ptr, Status) { stopped.set_value(); });
    exit = std::make_unique<Exit>(serveRouted(router));
  }
  ~RoutedExit() {
    exit.reset();
    ctx.cancel();
    EXPECT_EQ(stopped.get_future().wait_for(5s), std::future_status::ready) << "router did not stop";
  }

  std::shared_ptr<netdev::PipeEndpoint> device = std::make_shared<netdev::PipeEndpoint>();
  std::shared_ptr<netdev::Router> router;
  LoopThread loop;
  Context ctx = Context::background().child();
  std::promise<void> stopped;
  std::unique_ptr<Exit> exit;
};

// Posts `body` to /v1/stream, ends the request, and reads the response to
// its end.
asio::awaitable<std::string> postAndEnd(std::uint16_t port, Bytes body) {
  Context ctx = Context::background().child();
  auto conn = co_await http::ClientConnection::connect(ctx, "127.0.0.1", std::to_string(port),
                                                      http::testing::clientOptions());
  if (!conn) co_return "connect: " + conn.error().text();
  http::ClientRequest req;
  req.method = "POST";
  req.path = "/v1/stream";
  req.authority = "127.0.0.1";
  req.headers.add("Authorization", "Bearer " + kToken);
  req.headers.add("Content-Type", "application/octet-stream");
  req.hasBody = true;
  auto ex = co_await (*conn)->start(ctx, req);
  if (!ex) co_return "start: " + ex.error().text();
  if (!body.empty()) co_await (*ex)->write(body);
  (*ex)->closeRequest();
  auto resp = co_await (*ex)->response();
  if (!resp) co_return "response: " + resp.error().text();
  auto all = co_await http::testing::readAll(resp->body);
  (*conn)->close();
  co_return std::to_string(resp->status) + (all ? " end" : " " + all.error().text());
}

asio::awaitable<int> getRoot(std::uint16_t port) {
  auto raw = co_await rawPost(port, [](http::ClientRequest& r) {
    r.method = "GET";
    r.path = "/";
    r.hasBody = false;
  });
  co_return raw.status;
}

TEST(SessionEnd, AnEndFromTheExitSideLeavesTheExitServing) {
  Bytes shortFrame = frame(ipv4(60));
  shortFrame[1] = 19;
  shortFrame.resize(21);
  Bytes malformed = frame(ipv4(60));
  malformed[5] = 52;  // the IPv4 total length disagrees with the frame
  struct Case {
    std::string name;
    Bytes body;
  };
  const Case cases[] = {
      {"end of the body right after the headers", {}},
      {"a frame shorter than an IPv4 header", shortFrame},
      {"a malformed packet", malformed},
  };
  RoutedExit exit;
  int admitted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Twice: the same peer must get its slot back at once.
    for (int round = 0; round < 2; ++round) {
      asio::io_context io;
      auto got = runCo(io, postAndEnd(exit.exit->port(), c.body));
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, "200 end");
      ++admitted;
      auto root = runCo(io, getRoot(exit.exit->port()));
      ASSERT_TRUE(root);
      EXPECT_EQ(*root, 200);
      EXPECT_TRUE(runUntil(io, [&] { return exit.exit->admitter->releases == admitted; }));
    }
  }
  EXPECT_EQ(exit.exit->admitter->admits, admitted);
  // A well-formed session after all that still reaches the device.
  asio::io_context io;
  auto carried = runCo(io, [&]() -> asio::awaitable<bool> {
    auto s = co_await dialExit(exit.exit->origin(), nullptr);
    if (!s) co_return false;
    Bytes p = ipv4(100);
    Status wrote = co_await (*s)->WritePacket(p);
    if (!wrote) co_return false;
    auto got = co_await exit.device->take();
    (*s)->Close();
    co_return got && Bytes(got->bytes().begin(), got->bytes().end()) == p;
  }());
  ASSERT_TRUE(carried);
  EXPECT_TRUE(*carried);
}

}  // namespace
}  // namespace marlevo::server
