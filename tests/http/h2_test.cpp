// HTTP/2 over TLS 1.3 between this module's client and server on loopback.
#include <atomic>
#include <random>

#include "fixture.hpp"

namespace marlevo::http::testing {
namespace {

struct Answer {
  int status = 0;
  Headers headers;
  std::string body;
  Error err;
};

// One request on a fresh connection; `body` (if any) is sent and the
// request body ended before the response is read.
asio::awaitable<Answer> fetch(std::uint16_t port, ClientRequest req, std::optional<std::string> body = {},
                              ClientOptions o = clientOptions()) {
  Answer a;
  Context ctx = Context::background().child();
  auto conn = co_await ClientConnection::connect(ctx, "127.0.0.1", std::to_string(port), std::move(o));
  if (!conn) {
    a.err = conn.error();
    co_return a;
  }
  req.authority = "127.0.0.1:" + std::to_string(port);
  req.hasBody = body.has_value();
  auto ex = co_await (*conn)->start(ctx, req);
  if (!ex) {
    a.err = ex.error();
    co_return a;
  }
  if (body) {
    if (auto w = co_await (*ex)->write(asBytes(*body)); !w) {
      a.err = w.error();
      co_return a;
    }
    (*ex)->closeRequest();
  }
  auto resp = co_await (*ex)->response();
  if (!resp) {
    a.err = resp.error();
    co_return a;
  }
  a.status = resp->status;
  a.headers = resp->headers;
  auto all = co_await readAll(resp->body);
  if (all) a.body = *all;
  else a.err = all.error();
  (*conn)->close();
  co_return a;
}

Answer fetchNow(std::uint16_t port, ClientRequest req, std::optional<std::string> body = {},
                ClientOptions o = clientOptions()) {
  asio::io_context io;
  auto a = runCo(io, fetch(port, std::move(req), std::move(body), std::move(o)), 10s);
  return a ? *a : Answer{};
}

TEST(H2, RequestCarriesWhatWasSent) {
  std::mutex mu;
  std::vector<std::string> seen;
  ServerThread srv(handlerFunc([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
                     {
                       std::lock_guard lock(mu);
                       seen = {r.method,
                               r.target,
                               r.path,
                               r.query,
                               std::string(versionText(r.version)),
                               r.tls() ? r.tls()->alpn : "none",
                               r.tls() ? std::to_string(r.tls()->version) : "none",
                               r.connection->remoteAddress.substr(0, 10),
                               std::to_string(r.headers.count("x-multi")),
                               std::string(r.headers.values("X-Multi").back()),
                               r.authority,
                               r.scheme};
                     }
                     w.header().set("X-Reply", "yes");
                     w.writeHeader(201);
                     co_await w.write(asBytes("made"));
                   }),
                   serverTLS());
  ClientRequest req;
  req.method = "PUT";
  req.path = "/a%2Fb?x=1";
  req.headers.add("X-Multi", "one");
  req.headers.add("X-Multi", "two");
  Answer a = fetchNow(srv.port(), req, "payload");
  ASSERT_FALSE(a.err) << a.err.text();
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.headers.value("x-reply"), "yes");
  EXPECT_EQ(a.body, "made");
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"PUT", "/a%2Fb?x=1", "/a%2Fb", "x=1", "HTTP/2.0", "h2",
                                            std::to_string(TLS1_3_VERSION), "127.0.0.1:", "2", "two",
                                            "127.0.0.1:" + std::to_string(srv.port()), "https"}));
}

// Both directions at once, far beyond every flow-control window, in chunks
// of odd sizes: what comes back is exactly what went out.
TEST(H2, StreamingEchoBeyondTheWindows) {
  ServerThread srv(handlerFunc([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
                     w.writeHeader(200);
                     Status flushed = co_await w.flush();
                     if (!flushed) co_return;
                     std::vector<std::uint8_t> buf(7000);
                     for (;;) {
                       auto n = co_await r.body->read(buf);
                       if (!n) co_return;
                       auto wrote = co_await w.write({buf.data(), *n});
                       if (!wrote) co_return;
                     }
                   }),
                   serverTLS());
  constexpr std::size_t kTotal = 12 << 20;
  std::vector<std::uint8_t> sent(kTotal);
  std::mt19937 rng(7);
  for (auto& b : sent) b = static_cast<std::uint8_t>(rng());
  asio::io_context io;
  std::string got;
  Error failure;
  bool ok = runCo(
      io,
      [&]() -> asio::awaitable<void> {
        Context ctx = Context::background().child();
        auto conn = co_await ClientConnection::connect(ctx, "127.0.0.1", std::to_string(srv.port()), clientOptions());
        if (!conn) {
          failure = conn.error();
          co_return;
        }
        ClientRequest req;
        req.method = "POST";
        req.path = "/echo";
        req.authority = "127.0.0.1";
        req.hasBody = true;
        auto ex = co_await (*conn)->start(ctx, req);
        if (!ex) {
          failure = ex.error();
          co_return;
        }
        auto exchange = *ex;
        asio::co_spawn(
            io,
            [&, exchange]() -> asio::awaitable<void> {
              std::size_t off = 0, step = 1;
              while (off < sent.size()) {
                std::size_t n = std::min(sent.size() - off, (step++ * 977) % 20000 + 1);
                auto wrote = co_await exchange->write({sent.data() + off, n});
                if (!wrote) co_return;
                off += n;
              }
              exchange->closeRequest();
            },
            asio::detached);
        auto resp = co_await exchange->response();
        if (!resp) {
          failure = resp.error();
          co_return;
        }
        auto all = co_await readAll(resp->body);
        if (!all) failure = all.error();
        else got = std::move(*all);
        (*conn)->close();
      }(),
      60s);
  ASSERT_TRUE(ok);
  ASSERT_FALSE(failure) << failure.text();
  ASSERT_EQ(got.size(), sent.size());
  EXPECT_TRUE(std::equal(sent.begin(), sent.end(), reinterpret_cast<const std::uint8_t*>(got.data())));
}

TEST(H2, AtMostEightStreamsRunAtOnce) {
  std::atomic<int> running{0}, most{0}, served{0};
  Context release = Context::background().child();
  ServerThread srv(handlerFunc([&](ResponseWriter& w, Request&) -> asio::awaitable<void> {
                     int now = ++running;
                     int prev = most.load();
                     while (now > prev && !most.compare_exchange_weak(prev, now)) {
                     }
                     co_await waitDone(release);
                     --running;
                     ++served;
                     co_await w.write(asBytes("ok"));
                   }),
                   serverTLS());
  asio::io_context io;
  int answered = 0;
  bool ok = runCo(
      io,
      [&]() -> asio::awaitable<void> {
        Context ctx = Context::background().child();
        auto conn = co_await ClientConnection::connect(ctx, "127.0.0.1", std::to_string(srv.port()), clientOptions());
        if (!conn) co_return;
        // Let the server's SETTINGS arrive first: streams opened before the
        // client knows the limit are refused, which is not what this tests.
        co_await sleepFor(ctx, 200ms);
        std::vector<std::shared_ptr<ClientExchange>> exchanges;
        for (int i = 0; i < 12; ++i) {
          ClientRequest req;
          req.authority = "127.0.0.1";
          auto ex = co_await (*conn)->start(ctx, req);
          if (ex) exchanges.push_back(*ex);
        }
        co_await sleepFor(ctx, 300ms);
        release.cancel();
        for (auto& ex : exchanges) {
          auto resp = co_await ex->response();
          if (resp && resp->status == 200) ++answered;
        }
        (*conn)->close();
      }(),
      10s);
  ASSERT_TRUE(ok);
  EXPECT_EQ(answered, 12);
  EXPECT_EQ(most.load(), 8);
}

TEST(H2, OversizedHeadersAreRefusedBothWays) {
  ServerThread srv(handlerFunc([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
                     if (r.path == "/big-reply") w.header().set("X-Big", std::string(20 * 1024, 'b'));
                     co_await w.write(asBytes("fine"));
                   }),
                   serverTLS());
  struct Case {
    std::string name;
    std::function<void(ClientRequest&)> shape;
    int status;
    bool clientError;
  };
  const Case cases[] = {
      {"one 20 KiB header", [](ClientRequest& r) { r.headers.add("X-Big", std::string(20 * 1024, 'a')); }, 431,
       false},
      {"200 headers of 100 bytes",
       [](ClientRequest& r) {
         for (int i = 0; i < 200; ++i) r.headers.add("X-H" + std::to_string(i), std::string(100, 'v'));
       },
       431, false},
      {"100 small headers fit",
       [](ClientRequest& r) {
         for (int i = 0; i < 100; ++i) r.headers.add("X-H" + std::to_string(i), "v");
       },
       200, false},
      {"a 20 KiB response header", [](ClientRequest& r) { r.path = "/big-reply"; }, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientRequest req;
    c.shape(req);
    Answer a = fetchNow(srv.port(), req);
    if (c.clientError) {
      ASSERT_TRUE(a.err);
      EXPECT_TRUE(is(a.err, errs::headersTooLarge())) << a.err.text();
      continue;
    }
    ASSERT_FALSE(a.err) << a.err.text();
    EXPECT_EQ(a.status, c.status);
  }
  // The server is still serving.
  EXPECT_EQ(fetchNow(srv.port(), ClientRequest{}).body, "fine");
}

// The read deadline ends a body that does not arrive; cleared, it does not.
TEST(H2, RequestDeadlinesAndTheirClearing) {
  ServerOptions o;
  o.readTimeout = 200ms;
  o.writeTimeout = 200ms;
  std::mutex mu;
  std::string outcome;
  ServerThread srv(handlerFunc([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
                     bool clear = r.path == "/cleared";
                     if (clear) {
                       EXPECT_TRUE(w.setReadDeadline(std::nullopt));
                       EXPECT_TRUE(w.setWriteDeadline(std::nullopt));
                     }
                     std::array<std::uint8_t, 16> buf;
                     auto n = co_await r.body->read(buf);
                     {
                       std::lock_guard lock(mu);
                       outcome = n ? "read " + std::to_string(*n) : n.error().text();
                     }
                     if (n) co_await w.write(asBytes("late"));
                   }),
                   serverTLS(), o);
  for (std::string path : {"/bounded", "/cleared"}) {
    SCOPED_TRACE(path);
    asio::io_context io;
    Answer a;
    runCo(
        io,
        [&]() -> asio::awaitable<void> {
          Context ctx = Context::background().child();
          auto conn =
              co_await ClientConnection::connect(ctx, "127.0.0.1", std::to_string(srv.port()), clientOptions());
          if (!conn) co_return;
          ClientRequest req;
          req.method = "POST";
          req.path = path;
          req.authority = "127.0.0.1";
          req.hasBody = true;
          auto ex = co_await (*conn)->start(ctx, req);
          if (!ex) co_return;
          co_await sleepFor(ctx, 500ms);
          co_await (*ex)->write(asBytes("x"));
          auto resp = co_await (*ex)->response();
          if (!resp) {
            a.err = resp.error();
          } else {
            a.status = resp->status;
            auto all = co_await readAll(resp->body);
            if (all) a.body = *all;
            else a.err = all.error();
          }
          (*conn)->close();
        }(),
        10s);
    std::lock_guard lock(mu);
    if (path == "/bounded") {
      EXPECT_EQ(outcome, "i/o timeout");
      EXPECT_TRUE(a.err && is(a.err, errs::streamClosed())) << (a.err ? a.err.text() : "no error");
    } else {
      EXPECT_EQ(outcome, "read 1");
      EXPECT_EQ(a.body, "late");
    }
  }
}

// A write blocked by a client that does not read returns as soon as the
// write deadline is moved into the past.
TEST(H2, PastWriteDeadlineAbortsABlockedWrite) {
  std::promise<std::string> result;
  std::atomic<ResponseWriter*> writer{nullptr};
  ServerThread srv(handlerFunc([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
                     w.setReadDeadline(std::nullopt);
                     w.setWriteDeadline(std::nullopt);
                     writer = &w;
                     std::vector<std::uint8_t> chunk(64 * 1024, 0x5a);
                     for (;;) {
                       auto n = co_await w.write(chunk);
                       if (!n) {
                         writer = nullptr;
                         result.set_value(n.error().text());
                         co_return;
                       }
                     }
                     (void)r;
                   }),
                   serverTLS());
  asio::io_context io;
  runCo(
      io,
      [&]() -> asio::awaitable<void> {
        Context ctx = Context::background().child();
        auto conn = co_await ClientConnection::connect(ctx, "127.0.0.1", std::to_string(srv.port()), clientOptions());
        if (!conn) co_return;
        ClientRequest req;
        req.authority = "127.0.0.1";
        auto ex = co_await (*conn)->start(ctx, req);
        if (!ex) co_return;
        auto resp = co_await (*ex)->response();
        // Never read: the windows fill and the server's write blocks.
        co_await sleepFor(ctx, 500ms);
        ResponseWriter* w = writer.load();
        EXPECT_NE(w, nullptr);
        if (w) {
          asio::post(srv.io(), [w] { w->setWriteDeadline(std::chrono::steady_clock::now() - 1s); });
        }
        auto f = result.get_future();
        EXPECT_EQ(f.wait_for(2s), std::future_status::ready);
        if (f.valid()) {
          EXPECT_EQ(f.get(), "i/o timeout");
        }
        (*conn)->close();
      }(),
      10s);
}

TEST(H2, ClientResetEndsTheRequestContext) {
  std::promise<std::string> ended;
  ServerThread srv(handlerFunc([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
                     co_await w.flush();
                     co_await waitDone(r.context);
                     ended.set_value(r.context.err().text());
                   }),
                   serverTLS());
  asio::io_context io;
  runCo(
      io,
      [&]() -> asio::awaitable<void> {
        Context ctx = Context::background().child();
        auto conn = co_await ClientConnection::connect(ctx, "127.0.0.1", std::to_string(srv.port()), clientOptions());
        if (!conn) co_return;
        Context reqCtx = ctx.child();
        ClientRequest req;
        req.authority = "127.0.0.1";
        auto ex = co_await (*conn)->start(reqCtx, req);
        if (!ex) co_return;
        co_await (*ex)->response();
        reqCtx.cancel();
        auto f = ended.get_future();
        // This loop carries the client's reset: wait without blocking it.
        for (int i = 0; i < 200 && f.wait_for(0s) != std::future_status::ready; ++i) co_await sleepFor(ctx, 10ms);
        EXPECT_EQ(f.wait_for(0s), std::future_status::ready);
        if (f.valid()) {
          EXPECT_EQ(f.get(), "context canceled");
        }
        (*conn)->close();
      }(),
      10s);
}

// Closing the server ends open streams at once and serve() returns.
TEST(H2, CloseWithoutGrace) {
  auto srv = std::make_unique<ServerThread>(handlerFunc([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
                                              co_await w.flush();
                                              co_await waitDone(r.context);
                                            }),
                                            serverTLS());
  asio::io_context io;
  Error readErr;
  std::chrono::steady_clock::duration took{};
  runCo(
      io,
      [&]() -> asio::awaitable<void> {
        Context ctx = Context::background().child();
        auto conn =
            co_await ClientConnection::connect(ctx, "127.0.0.1", std::to_string(srv->port()), clientOptions());
        if (!conn) co_return;
        ClientRequest req;
        req.authority = "127.0.0.1";
        auto ex = co_await (*conn)->start(ctx, req);
        if (!ex) co_return;
        auto resp = co_await (*ex)->response();
        if (!resp) co_return;
        auto start = std::chrono::steady_clock::now();
        std::thread stopper([&] { srv->stop(); });
        std::array<std::uint8_t, 16> buf;
        auto n = co_await resp->body->read(buf);
        took = std::chrono::steady_clock::now() - start;
        if (!n) readErr = n.error();
        stopper.join();
      }(),
      10s);
  ASSERT_TRUE(readErr);
  EXPECT_LT(took, 2s);
  EXPECT_FALSE(srv->result());
}

TEST(H2, HandshakeFailuresGoToTheErrorLog) {
  std::mutex mu;
  std::vector<std::string> lines;
  ServerOptions o;
  o.errorLog = [&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  };
  ServerThread srv(handlerFunc([](ResponseWriter&, Request&) -> asio::awaitable<void> { co_return; }), serverTLS(),
                   o);
  asio::io_context io;
  runCo(
      io,
      [&]() -> asio::awaitable<void> {
        tcp::socket s(io);
        co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), srv.port()),
                                 asio::as_tuple(asio::use_awaitable));
        std::string junk = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
        co_await asio::async_write(s, asio::buffer(junk), asio::as_tuple(asio::use_awaitable));
        std::array<char, 256> buf;
        co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      }(),
      5s);
  srv.stop();
  std::lock_guard lock(mu);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("http: TLS handshake error from 127.0.0.1:")) << lines[0];
}

}  // namespace
}  // namespace marlevo::http::testing
