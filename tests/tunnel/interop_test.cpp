// The exit against HTTP clients nobody here wrote: curl and nghttp reach the
// public site, and a hand-made framed body POSTed with a bearer token is
// admitted and its packets arrive.
#include <unistd.h>

#include <fstream>

#include "exit_fixture.hpp"

namespace marlevo::tunnel::testing {
namespace {

using http::testing::run;

// Echoes every packet back until the request body ends, and records them.
struct Echo {
  std::mutex mu;
  std::vector<Bytes> got;
  std::string end;

  carrier::SessionFunc session() {
    return [this](Context, std::string, carrier::EndpointPtr s) -> asio::awaitable<Status> {
      for (;;) {
        auto p = co_await s->ReadPacket();
        if (!p) {
          std::lock_guard lock(mu);
          end = p.error().text();
          co_return Status{};
        }
        {
          std::lock_guard lock(mu);
          got.push_back(bytesOf(*p));
        }
        if (auto w = co_await s->WritePacket(*p); !w) co_return w;
      }
    };
  }
};

std::string curlBase(const Exit&) {
  return "curl -s -S --max-time 10 --cacert " + PKI::get().caFile + " ";
}

TEST(Interop, CurlAndNghttpMeetTheFallback) {
  Echo echo;
  Exit exit(echo.session());
  struct Case {
    std::string cmd, want;
  };
  const Case cases[] = {
      {curlBase(exit) + "--http2 -w ' %{http_code} %{http_version}' " + exit.origin() + "/",
       "<p>public site</p> 200 2"},
      {curlBase(exit) + "--http1.1 -w ' %{http_code} %{http_version}' " + exit.origin() + "/",
       "<p>public site</p> 200 1.1"},
      {curlBase(exit) + "--http2 -w ' %{http_code}' " + exit.origin() + "/v1/stream", "404 page not found\n 404"},
      // A tunnel-shaped request over HTTP/1.1 is not a tunnel.
      {curlBase(exit) + "--http1.1 -w ' %{http_code}' -H 'Content-Type: application/octet-stream' -H "
                        "'Authorization: Bearer " +
           kToken + "' --data-binary x " + exit.origin() + "/v1/stream",
       "404 page not found\n 404"},
      {"nghttp " + exit.origin() + "/ 2>/dev/null", "<p>public site</p>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    auto r = run(c.cmd);
    EXPECT_EQ(r.out, c.want);
  }
  EXPECT_EQ(exit.reports(), std::vector<std::string>{"request_profile"});
  EXPECT_EQ(exit.admitter->admits, 0);
}

TEST(Interop, HandMadeFramesThroughCurlAndNghttp) {
  Echo echo;
  Exit exit(echo.session());
  std::vector<Bytes> packets = {ipv4(20), ipv4(1280), ipv6(60), ipv4(577)};
  Bytes body;
  for (const Bytes& p : packets) {
    Bytes f = frame(p);
    body.insert(body.end(), f.begin(), f.end());
  }
  std::string file = ::testing::TempDir() + "marlevo-frames-" + std::to_string(::getpid()) + ".bin";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(body.data()),
                                             static_cast<std::streamsize>(body.size()));
  std::string headers = "-H 'Content-Type: application/octet-stream' -H 'Authorization: Bearer " + kToken + "' ";
  const std::string cmds[] = {
      curlBase(exit) + "--http2 " + headers + "--data-binary @" + file + " " + exit.origin() + "/v1/stream",
      "nghttp " + headers + "-d " + file + " " + exit.origin() + "/v1/stream 2>/dev/null",
  };
  for (const std::string& cmd : cmds) {
    SCOPED_TRACE(cmd);
    {
      std::lock_guard lock(echo.mu);
      echo.got.clear();
      echo.end.clear();
    }
    auto r = run(cmd);
    EXPECT_EQ(r.status, 0);
    // The echo comes back framed exactly as it went out.
    EXPECT_EQ(Bytes(r.out.begin(), r.out.end()), body);
    for (int i = 0; i < 100; ++i) {
      {
        std::lock_guard lock(echo.mu);
        if (!echo.end.empty()) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(echo.mu);
    EXPECT_EQ(echo.got, packets);
    EXPECT_EQ(echo.end, "EOF");
  }
  EXPECT_EQ(exit.admitter->admits, 2);
  EXPECT_EQ(exit.admitter->releases, 2);
  EXPECT_TRUE(exit.reports().empty());
}

}  // namespace
}  // namespace marlevo::tunnel::testing
