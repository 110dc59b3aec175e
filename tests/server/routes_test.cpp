// The exit's front: public site, route wrappers, connection limit and
// service supervision, over a real HTTP/1.1 server on loopback.
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "http/server.hpp"
#include "server/listener.hpp"
#include "server/routes.hpp"
#include "server/services.hpp"

namespace marlevo::server {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// Runs an HTTP server with `handler` on a loop thread of its own.
class Front {
 public:
  explicit Front(http::HandlerPtr handler, int limit = 100) {
    auto tcpListener = http::TcpListener::listen(io_.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
    EXPECT_TRUE(tcpListener);
    port_ = (*tcpListener)->localEndpoint().port();
    listener_ = std::make_shared<ConnectionListener>(std::move(*tcpListener), limit,
                                                     [this](std::string_view r) {
                                                       std::lock_guard lock(mu_);
                                                       reasons_.emplace_back(r);
                                                     });
    server_ = http::Server::make(handler, std::nullopt);
    asio::co_spawn(io_, server_->serve(ctx_, *listener_), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Front() {
    ctx_.cancel();
    server_->close();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::string> reasons() {
    std::lock_guard lock(mu_);
    return reasons_;
  }
  int active() const { return listener_->active(); }

 private:
  asio::io_context io_;
  Context ctx_ = Context::background().child();
  std::shared_ptr<ConnectionListener> listener_;
  std::shared_ptr<http::Server> server_;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<std::string> reasons_;
  std::thread thread_;
};

// One HTTP/1.1 exchange on a fresh connection; returns the raw response.
std::string exchange(std::uint16_t port, const std::string& request) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(s, asio::buffer(request));
  std::string out;
  boost::system::error_code ec;
  char buf[4096];
  for (;;) {
    std::size_t n = s.read_some(asio::buffer(buf), ec);
    out.append(buf, n);
    if (ec) break;
  }
  return out;
}

std::string request(const std::string& method, const std::string& target) {
  return method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
}

TEST(PublicSite, AnswersOnlyTheHomePage) {
  char tmpl[] = "/tmp/marlevo-site-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string page = "<h1>hello</h1>";
  std::ofstream(dir + "/home.html") << page;
  auto site = publicSite(dir + "/home.html");
  ASSERT_TRUE(site);
  Front front(*site);

  struct Case {
    std::string method, target;
    std::string status;
    bool body;
  };
  const std::vector<Case> cases = {
      {"GET", "/", "HTTP/1.1 200", true},
      {"HEAD", "/", "HTTP/1.1 200", false},
      {"GET", "/other", "HTTP/1.1 404", false},
      {"POST", "/", "HTTP/1.1 404", false},
      {"POST", "/v1/stream", "HTTP/1.1 404", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    std::string resp = exchange(front.port(), request(c.method, c.target));
    EXPECT_EQ(resp.rfind(c.status, 0), 0u) << resp;
    if (c.status.ends_with("200")) {
      EXPECT_NE(resp.find("Content-Type: text/html; charset=utf-8"), std::string::npos) << resp;
    } else {
      EXPECT_NE(resp.find("404 page not found\n"), std::string::npos) << resp;
    }
    EXPECT_EQ(resp.find(page) != std::string::npos, c.body) << resp;
  }

  auto missing = publicSite(dir + "/absent.html");
  ASSERT_FALSE(missing);
  EXPECT_EQ(systemCode(missing.error()), std::errc::no_such_file_or_directory);
  std::filesystem::remove_all(dir);
}

// Reads until the peer closes or `limit` passes; true when it closed.
bool closedByPeer(tcp::socket& s, std::chrono::milliseconds limit = 2000ms) {
  s.non_blocking(true);
  auto end = std::chrono::steady_clock::now() + limit;
  char c;
  for (;;) {
    boost::system::error_code ec;
    s.read_some(asio::buffer(&c, 1), ec);
    if (ec == asio::error::eof || ec == asio::error::connection_reset) return true;
    if (ec != asio::error::would_block || std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// A connection that asked for "/keep" carries an admitted session as far as
// the limit is concerned (it stays open: keep-alive).
http::HandlerPtr keepingSite() {
  return http::handlerFunc([](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    if (r.path == "/keep" && r.connection && r.connection->slot) r.connection->slot->keep();
    w.writeHeader(204);
    co_return;
  });
}

// Over the limit, the oldest connection without an admitted session gives
// way to the new one; when every slot holds one, the new one is closed.
TEST(ConnectionLimit, IdleConnectionsGiveWayOldestFirst) {
  Front front(keepingSite(), 2);
  asio::io_context io;
  auto connect = [&] {
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), front.port()});
    return s;
  };
  auto settle = [&](int want) {
    for (int i = 0; i < 200 && front.active() != want; ++i) std::this_thread::sleep_for(10ms);
    return front.active();
  };
  tcp::socket oldest = connect();
  EXPECT_EQ(settle(1), 1);
  tcp::socket second = connect();
  EXPECT_EQ(settle(2), 2);
  std::this_thread::sleep_for(150ms);  // past the time a client takes to start

  // A third, with both idle: the oldest is closed, the third is served.
  std::string resp = exchange(front.port(), request("GET", "/"));
  EXPECT_EQ(resp.rfind("HTTP/1.1 204", 0), 0u) << resp;
  EXPECT_TRUE(closedByPeer(oldest)) << "the oldest idle connection was kept";
  EXPECT_FALSE(closedByPeer(second, 100ms)) << "a younger one went first";
  EXPECT_EQ(front.reasons(), std::vector<std::string>{"connection_limit"});

  // Both slots holding admitted sessions: a newcomer is the one closed.
  second.close();
  EXPECT_EQ(settle(0), 0);
  std::vector<tcp::socket> kept;
  for (int i = 0; i < 2; ++i) {
    kept.push_back(connect());
    asio::write(kept.back(), asio::buffer(std::string("GET /keep HTTP/1.1\r\nHost: x\r\n\r\n")));
    char buf[16];
    kept.back().read_some(asio::buffer(buf));  // the answer is out: the slot is kept
  }
  tcp::socket late = connect();
  EXPECT_TRUE(closedByPeer(late));
  for (auto& k : kept) EXPECT_FALSE(closedByPeer(k, 100ms));
  EXPECT_EQ(front.active(), 2);
  EXPECT_EQ(front.reasons(), (std::vector<std::string>{"connection_limit", "connection_limit"}));

  // Closing one gives its slot back exactly once; a new one is served.
  kept.front().close();
  EXPECT_EQ(settle(1), 1);
  resp = exchange(front.port(), request("GET", "/"));
  EXPECT_EQ(resp.rfind("HTTP/1.1 204", 0), 0u) << resp;
  EXPECT_EQ(settle(1), 1);
}

// The connection whose peer has been silent longest gives way, not the
// oldest: an older one that is still sending is spared.
TEST(ConnectionLimit, TheLongestSilentGivesWay) {
  Front front(keepingSite(), 2);
  asio::io_context io;
  tcp::socket older(io);
  older.connect({asio::ip::make_address("127.0.0.1"), front.port()});
  std::this_thread::sleep_for(50ms);
  tcp::socket silent(io);
  silent.connect({asio::ip::make_address("127.0.0.1"), front.port()});
  for (int i = 0; i < 200 && front.active() != 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(front.active(), 2);
  std::this_thread::sleep_for(150ms);  // past the time a client takes to start
  asio::write(older, asio::buffer(std::string("GET / HTTP/1.1\r\n")));  // half a request
  std::this_thread::sleep_for(20ms);

  std::string resp = exchange(front.port(), request("GET", "/"));
  EXPECT_EQ(resp.rfind("HTTP/1.1 204", 0), 0u) << resp;
  EXPECT_TRUE(closedByPeer(silent)) << "the silent connection was kept";
  EXPECT_FALSE(closedByPeer(older, 100ms)) << "the older one, still sending, gave way";
}

// A connection just made, whose client has not had the time to start its
// handshake, is spared; one that spoke and then went quiet goes instead.
TEST(ConnectionLimit, AConnectionJustMadeIsSpared) {
  Front front(keepingSite(), 2);
  asio::io_context io;
  tcp::socket quiet(io);
  quiet.connect({asio::ip::make_address("127.0.0.1"), front.port()});
  asio::write(quiet, asio::buffer(std::string("GET / HTTP/1.1\r\n")));
  std::this_thread::sleep_for(300ms);
  tcp::socket young(io);
  young.connect({asio::ip::make_address("127.0.0.1"), front.port()});
  for (int i = 0; i < 200 && front.active() != 2; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(front.active(), 2);

  std::string resp = exchange(front.port(), request("GET", "/"));
  EXPECT_EQ(resp.rfind("HTTP/1.1 204", 0), 0u) << resp;
  EXPECT_TRUE(closedByPeer(quiet)) << "the quiet connection was kept";
  EXPECT_FALSE(closedByPeer(young, 100ms)) << "the one just made gave way";
}

// A site whose /slow answers only once `release` is set (`entered` tells
// that it has begun) and whose /keep keeps its connection.
struct SlowSite {
  std::atomic<bool> entered{false}, release{false};
  http::HandlerPtr handler() {
    return http::handlerFunc([this](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
      if (r.path == "/keep" && r.connection && r.connection->slot) r.connection->slot->keep();
      if (r.path == "/slow") {
        entered = true;
        asio::steady_timer t(co_await asio::this_coro::executor);
        while (!release) {
          t.expires_after(5ms);
          co_await t.async_wait(asio::use_awaitable);
        }
      }
      w.writeHeader(204);
    });
  }
};

// A connection with a request under way gives way only after every idle
// one: a quiet one goes first, even a younger one.
TEST(ConnectionLimit, QuietConnectionsGiveWayBeforeBusyOnes) {
  SlowSite site;
  Front front(site.handler(), 2);
  asio::io_context io;
  tcp::socket busy(io);
  busy.connect({asio::ip::make_address("127.0.0.1"), front.port()});
  asio::write(busy, asio::buffer(std::string("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n")));
  for (int i = 0; i < 200 && !site.entered; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(site.entered);
  tcp::socket quiet(io);
  quiet.connect({asio::ip::make_address("127.0.0.1"), front.port()});
  for (int i = 0; i < 200 && front.active() != 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(front.active(), 2);
  std::this_thread::sleep_for(150ms);  // past the time a client takes to start

  std::string resp = exchange(front.port(), request("GET", "/"));
  EXPECT_EQ(resp.rfind("HTTP/1.1 204", 0), 0u) << resp;
  EXPECT_TRUE(closedByPeer(quiet)) << "the quiet connection was kept";
  site.release = true;
  char buf[32];
  boost::system::error_code ec;
  std::size_t n = asio::read(busy, asio::buffer(buf, 12), ec);
  EXPECT_EQ(std::string(buf, n), "HTTP/1.1 204") << "the busy connection gave way: " << ec.message();
  EXPECT_EQ(front.reasons(), std::vector<std::string>{"connection_limit"});
}

// A request the exit has only just begun to answer (a client being
// admitted) never gives way: with the other slot kept, the newcomer is the
// one closed.
TEST(ConnectionLimit, ARequestJustBegunIsSpared) {
  SlowSite site;
  Front front(site.handler(), 2);
  asio::io_context io;
  tcp::socket kept(io);
  kept.connect({asio::ip::make_address("127.0.0.1"), front.port()});
  asio::write(kept, asio::buffer(std::string("GET /keep HTTP/1.1\r\nHost: x\r\n\r\n")));
  char buf[32];
  kept.read_some(asio::buffer(buf));
  tcp::socket busy(io);
  busy.connect({asio::ip::make_address("127.0.0.1"), front.port()});
  asio::write(busy, asio::buffer(std::string("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n")));
  for (int i = 0; i < 200 && !site.entered; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(site.entered);

  tcp::socket late(io);
  late.connect({asio::ip::make_address("127.0.0.1"), front.port()});
  EXPECT_TRUE(closedByPeer(late)) << "the newcomer was let in";
  site.release = true;
  boost::system::error_code ec;
  std::size_t n = asio::read(busy, asio::buffer(buf, 12), ec);
  EXPECT_EQ(std::string(buf, n), "HTTP/1.1 204") << "the request under way gave way: " << ec.message();
  EXPECT_EQ(front.reasons(), std::vector<std::string>{"connection_limit"});
}

// Newcomers arriving together take the quiet slots in turn, the longest
// silent first, and spare the rest.
TEST(ConnectionLimit, NewcomersTogetherTakeTheQuietInTurn) {
  Front front(keepingSite(), 3);
  asio::io_context io;
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 3; ++i) {
    idle.emplace_back(io).connect({asio::ip::make_address("127.0.0.1"), front.port()});
    for (int j = 0; j < 200 && front.active() != i + 1; ++j) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(30ms);
  }
  ASSERT_EQ(front.active(), 3);
  std::this_thread::sleep_for(150ms);  // past the time a client takes to start

  std::vector<tcp::socket> newcomers;
  for (int i = 0; i < 2; ++i) newcomers.emplace_back(io).connect({asio::ip::make_address("127.0.0.1"), front.port()});
  EXPECT_TRUE(closedByPeer(idle[0])) << "the longest silent was kept";
  EXPECT_TRUE(closedByPeer(idle[1])) << "the next was kept";
  EXPECT_FALSE(closedByPeer(idle[2], 100ms)) << "a third gave way for two newcomers";
  for (auto& s : newcomers) EXPECT_FALSE(closedByPeer(s, 50ms)) << "a newcomer was closed";
  EXPECT_EQ(front.reasons(), (std::vector<std::string>{"connection_limit", "connection_limit"}));
}

TEST(Routes, ECHRequirementAndCredentialRefresh) {
  auto tunnel = http::handlerFunc([](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    w.writeHeader(299);
    co_return;
  });
  auto site = http::handlerFunc([](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    w.writeHeader(298);
    co_return;
  });
  std::vector<std::string> reasons;
  auto reject = [&](std::string_view r) { reasons.emplace_back(r); };
  {
    Front front(requireECH(tunnel, site, reject));
    EXPECT_EQ(exchange(front.port(), request("POST", "/v1/stream")).substr(0, 12), "HTTP/1.1 298");
    EXPECT_EQ(exchange(front.port(), request("GET", "/")).substr(0, 12), "HTTP/1.1 298");
  }
  EXPECT_EQ(reasons, std::vector<std::string>{"ech_required"});

  reasons.clear();
  int refreshes = 0;
  bool refreshFails = false;
  auto refresh = [&]() -> Status {
    ++refreshes;
    if (refreshFails) return fail("source unreadable");
    return {};
  };
  Front front(withCredentialRefresh(tunnel, refresh, reject));
  const std::string token = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  auto leased = [&](const std::string& auth, const std::string& version = "2") {
    return "POST /v1/stream HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Marlevo-Version: " + version +
           "\r\nAuthorization: " + auth + "\r\nContent-Length: 0\r\n\r\n";
  };
  EXPECT_EQ(exchange(front.port(), leased("Bearer " + token)).substr(0, 12), "HTTP/1.1 299");
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(exchange(front.port(), leased("Bearer nope")).substr(0, 12), "HTTP/1.1 299");
  EXPECT_EQ(exchange(front.port(), leased("Bearer " + token, "1")).substr(0, 12), "HTTP/1.1 299");
  EXPECT_EQ(refreshes, 1);
  refreshFails = true;
  std::string refused = exchange(front.port(), leased("Bearer " + token));
  EXPECT_EQ(refused.substr(0, 12), "HTTP/1.1 503");
  EXPECT_NE(refused.find("Cache-Control: no-store"), std::string::npos);
  EXPECT_EQ(reasons, std::vector<std::string>{"credential_source_unavailable"});
}

TEST(Services, WatchedTurnsAnUnexpectedEndIntoItsStage) {
  asio::io_context io;
  auto runOne = [&](Service svc, bool cancelFirst) {
    Context ctx = Context::background().child();
    if (cancelFirst) ctx.cancel();
    Status out;
    asio::co_spawn(io, watched("tun_run", "tun_io", std::move(svc)).run(ctx), [&](std::exception_ptr, Status s) {
      out = std::move(s);
    });
    io.restart();
    io.run();
    return out;
  };
  auto ends = Service{"x", [](Context) -> asio::awaitable<Status> { co_return Status{}; }};
  Status s = runOne(ends, false);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "service ended unexpectedly");
  ASSERT_NE(as<ServiceFailure>(s.error()), nullptr);
  EXPECT_EQ(as<ServiceFailure>(s.error())->stage, "tun_run");
  EXPECT_EQ(as<ServiceFailure>(s.error())->fallback, "tun_io");

  Error device = Error::make("read mar0: input/output error");
  auto breaks = Service{"x", [device](Context) -> asio::awaitable<Status> { co_return fail(device); }};
  s = runOne(breaks, false);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), device.text());
  EXPECT_TRUE(is(s.error(), device));

  s = runOne(breaks, true);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), marlevo::errs::canceled());
}

}  // namespace
}  // namespace marlevo::server
