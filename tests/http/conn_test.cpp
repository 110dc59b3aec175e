// HTTP/2 connection health against a raw peer written byte by byte: PING
// health checks, the idle limit, the write stall limit, frame floods and the
// end of a request answered before its body.
#include <netinet/in.h>
#include <sys/socket.h>

#include "fixture.hpp"
#include "http/h2/session.hpp"
#include "tls/record_stream.hpp"

namespace marlevo::http::testing {
namespace {

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
const std::string kSettings = bytes({0, 0, 0, 4, 0, 0, 0, 0, 0});
// INITIAL_WINDOW_SIZE 2^31-1, and the connection window raised to match.
const std::string kHugeWindows = bytes({0, 0, 6, 4, 0, 0, 0, 0, 0, 0, 4, 0x7f, 0xff, 0xff, 0xff}) +
                                 bytes({0, 0, 4, 8, 0, 0, 0, 0, 0, 0x7f, 0xff, 0, 0});
// HEADERS on stream 1, END_STREAM|END_HEADERS: GET http://x/ from the
// static table.
const std::string kGet = bytes({0, 0, 6, 1, 5, 0, 0, 0, 1, 0x82, 0x86, 0x84, 0x41, 0x01, 'x'});

// Connects, sends `hello`, then reads (when `read`) until the server closes;
// returns how long the connection lived, or nullopt past `limit`.
asio::awaitable<std::optional<std::chrono::steady_clock::duration>> rawPeer(std::uint16_t port, std::string hello,
                                                                           bool read,
                                                                           std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  if (!read) {
    // Small buffers, so that a peer that does not read stalls the writer.
    s.open(tcp::v4());
    int small = 4096;
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  auto [ec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                       asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  auto start = std::chrono::steady_clock::now();
  co_await asio::async_write(s, asio::buffer(hello), asio::as_tuple(asio::use_awaitable));
  if (!read) {
    co_await sleepFor(Context::background(), limit);
    co_return std::nullopt;
  }
  asio::steady_timer limiter(ex, limit);
  limiter.async_wait([&s](boost::system::error_code e) {
    if (!e) s.close(e);
  });
  std::array<std::uint8_t, 4096> buf;
  for (;;) {
    auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (rec) break;
  }
  auto lived = std::chrono::steady_clock::now() - start;
  limiter.cancel();
  if (lived >= limit) co_return std::nullopt;
  co_return lived;
}

HandlerPtr okHandler() {
  return handlerFunc([](ResponseWriter& w, Request&) -> asio::awaitable<void> { co_await w.write(asBytes("ok")); });
}

TEST(H2Conn, UnansweredPingClosesTheConnection) {
  ServerOptions o;
  o.pingAfter = 150ms;
  o.pingTimeout = 150ms;
  ServerThread srv(okHandler(), std::nullopt, o);
  asio::io_context io;
  auto lived = runCo(io, rawPeer(srv.port(), kPreface + kSettings, true, 3000ms), 5s);
  ASSERT_TRUE(lived && *lived);
  EXPECT_GE(**lived, 300ms);
  EXPECT_LT(**lived, 2s);
}

// Our own client answers the PINGs, so a quiet stream outlives several
// health checks.
TEST(H2Conn, AnsweredPingKeepsTheConnection) {
  ServerOptions o;
  o.pingAfter = 50ms;
  o.pingTimeout = 100ms;
  ServerThread srv(handlerFunc([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
                     co_await w.flush();
                     co_await sleepFor(r.context, 600ms);
                     co_await w.write(asBytes("still here"));
                   }),
                   serverTLS(), o);
  asio::io_context io;
  std::string body;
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
        if (!resp) co_return;
        auto all = co_await readAll(resp->body);
        if (all) body = *all;
        (*conn)->close();
      }(),
      5s);
  EXPECT_EQ(body, "still here");
}

TEST(H2Conn, IdleConnectionIsClosed) {
  ServerOptions o;
  o.idleTimeout = 200ms;
  ServerThread srv(okHandler(), std::nullopt, o);
  asio::io_context io;
  auto lived = runCo(io, rawPeer(srv.port(), kPreface + kSettings, true, 3000ms), 5s);
  ASSERT_TRUE(lived && *lived);
  EXPECT_GE(**lived, 150ms);
  EXPECT_LT(**lived, 2s);
}

// Over TLS the HTTP/2 session is made only once the client's first bytes
// arrive; the read-header limit still bounds a connection that sends
// nothing, and bounds the first bytes and the first request together, so
// that a trickle of bytes does not restart it.
asio::awaitable<std::optional<std::chrono::steady_clock::duration>> tlsPeer(std::uint16_t port, std::string hello,
                                                                           std::chrono::milliseconds after) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  auto [ec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                       asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  auto start = std::chrono::steady_clock::now();
  auto t = tls::RecordStream::client(clientTLS(), std::move(s), "127.0.0.1");
  if (!t) co_return std::nullopt;
  tls::RecordStream& ts = **t;
  Status hs = co_await ts.handshake(Context::background(), 5s);
  if (!hs) co_return std::nullopt;
  if (!hello.empty()) {
    co_await sleepFor(Context::background(), after);
    auto [wec, wn] = co_await ts.writeAll(asBytes(hello));
    (void)wn;
    if (wec) co_return std::nullopt;
  }
  std::array<std::uint8_t, 4096> buf;
  for (;;) {
    auto [rec, n] = co_await ts.readSome(buf);
    if (rec) break;
  }
  co_return std::chrono::steady_clock::now() - start;
}

TEST(H2Conn, FirstBytesAndRequestShareTheReadHeaderLimit) {
  ServerOptions o;
  o.readHeaderTimeout = 400ms;
  ServerThread srv(okHandler(), serverTLS(), o);
  struct Case {
    std::string name;
    std::string hello;
  };
  for (const Case& c : {Case{"silent", ""}, Case{"preface late, no request", kPreface + kSettings}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto lived = runCo(io, tlsPeer(srv.port(), c.hello, 300ms), 5s);
    ASSERT_TRUE(lived && *lived);
    EXPECT_GE(**lived, 350ms);
    // A limit restarted by the late bytes would end at 700 ms.
    EXPECT_LT(**lived, 600ms);
  }
}

TEST(H2Conn, WriteStallClosesTheConnection) {
  ServerOptions o;
  o.writeStallTimeout = 300ms;
  o.writeTimeout = 0s;
  std::promise<std::string> outcome;
  ServerThread srv(handlerFunc([&](ResponseWriter& w, Request&) -> asio::awaitable<void> {
                     std::vector<std::uint8_t> chunk(64 * 1024, 1);
                     for (int i = 0; i < 4096; ++i) {
                       if (auto n = co_await w.write(chunk); !n) {
                         outcome.set_value(n.error().text());
                         co_return;
                       }
                     }
                     outcome.set_value("wrote everything");
                   }),
                   std::nullopt, o);
  asio::io_context io;
  auto f = outcome.get_future();
  std::thread peer([&] { runCo(io, rawPeer(srv.port(), kPreface + kHugeWindows + kGet, false, 4000ms), 6s); });
  EXPECT_EQ(f.wait_for(4s), std::future_status::ready);
  if (f.valid()) {
    EXPECT_EQ(f.get(), "http2: write stalled");
  }
  peer.join();
}

// One frame: 24-bit length, type, flags, stream.
std::string frameOf(int type, int flags, std::uint32_t stream, const std::string& payload = {}) {
  std::string f = bytes({int(payload.size() >> 16) & 0xff, int(payload.size() >> 8) & 0xff, int(payload.size()) & 0xff,
                         type, flags, int(stream >> 24) & 0x7f, int(stream >> 16) & 0xff, int(stream >> 8) & 0xff,
                         int(stream) & 0xff});
  return f + payload;
}

// What the server sent until it closed: the error code of its GOAWAY, if
// any, and whether it closed within the limit.
struct Ending {
  bool closed = false;
  std::optional<std::uint32_t> goaway;
};
asio::awaitable<Ending> flood(std::uint16_t port, std::string bytesOut) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  Ending out;
  auto [ec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                       asio::as_tuple(asio::use_awaitable));
  if (ec) co_return out;
  // Written beside the reading: the server may stop reading halfway.
  asio::co_spawn(ex, [&s, bytesOut]() -> asio::awaitable<void> {
    co_await asio::async_write(s, asio::buffer(bytesOut), asio::as_tuple(asio::use_awaitable));
  }, asio::detached);
  asio::steady_timer limiter(ex, std::chrono::seconds(5));
  limiter.async_wait([&s](boost::system::error_code e) {
    if (!e) s.close(e);
  });
  std::string in;
  std::array<char, 16384> buf;
  for (;;) {
    auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    in.append(buf.data(), n);
    if (rec) {
      out.closed = rec == asio::error::eof || rec == asio::error::connection_reset;
      break;
    }
  }
  limiter.cancel();
  for (std::size_t at = 0; at + 9 <= in.size();) {
    auto byte = [&](std::size_t k) { return std::uint32_t(std::uint8_t(in[at + k])); };
    std::size_t len = (byte(0) << 16) | (byte(1) << 8) | byte(2);
    if (byte(3) == 7 && len >= 8 && at + 9 + len <= in.size()) {
      at += 9;
      out.goaway = (byte(4) << 24) | (byte(5) << 16) | (byte(6) << 8) | byte(7);
      at += len;
      continue;
    }
    at += 9 + len;
  }
  co_return out;
}

std::string repeated(const std::string& frame, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += frame;
  return out;
}

// Floods of frames that cost the peer nothing each: every kind ends the
// connection after a bounded count, the ones nghttp2 does not bound with a
// GOAWAY ENHANCE_YOUR_CALM of ours.
TEST(H2Conn, CheapFrameFloodsAreCut) {
  ServerThread srv(handlerFunc([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
                     co_await w.flush();
                     co_await waitDone(r.context);
                   }),
                   std::nullopt);
  // POST / on stream 1, END_HEADERS only: its body stays open.
  const std::string post = frameOf(1, 4, 1, bytes({0x83, 0x86, 0x84, 0x41, 0x01, 'x'}));
  std::string priorities;
  for (std::uint32_t id = 3; id < 3 + 2 * 5000; id += 2) priorities += frameOf(2, 0, id, bytes({0, 0, 0, 0, 16}));
  std::string resets;
  for (std::uint32_t id = 1; id < 1 + 2 * 5000; id += 2) {
    resets += frameOf(1, 5, id, bytes({0x82, 0x86, 0x84, 0x41, 0x01, 'x'})) + frameOf(3, 0, id, bytes({0, 0, 0, 8}));
  }
  const std::string head = kPreface + kSettings;
  constexpr std::uint32_t kCalm = 0x0b;
  struct Case {
    const char* name;
    std::string frames;
    std::optional<std::uint32_t> goaway;  // nullopt: any ending will do
  };
  const Case cases[] = {
      {"empty DATA frames", post + repeated(frameOf(0, 0, 1), 5000), kCalm},
      {"PRIORITY frames", priorities, kCalm},
      {"WINDOW_UPDATE of one byte", repeated(frameOf(8, 0, 0, bytes({0, 0, 0, 1})), 5000), kCalm},
      {"SETTINGS", repeated(kSettings, 5000), std::nullopt},
      {"PING", repeated(frameOf(6, 0, 0, std::string(8, 'p')), 5000), std::nullopt},
      {"CONTINUATION", frameOf(1, 0, 1, bytes({0x82, 0x86})) + repeated(frameOf(9, 0, 1, bytes({0x84})), 5000),
       std::nullopt},
      {"rapid reset", resets, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto end = runCo(io, flood(srv.port(), head + c.frames), 10s);
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->closed) << "the connection stayed open";
    if (c.goaway) {
      EXPECT_EQ(end->goaway, c.goaway);
    }
  }
  // Ordinary traffic of the same kinds stays well below the bound.
  asio::io_context io;
  auto calm = runCo(io, rawPeer(srv.port(), head + post + repeated(frameOf(8, 0, 0, bytes({0, 0, 0, 1})), 100) +
                                              frameOf(2, 0, 3, bytes({0, 0, 0, 0, 16})),
                                true, 1500ms),
                    5s);
  ASSERT_TRUE(calm);
  EXPECT_FALSE(*calm) << "a hundred small updates ended the connection";
}

// What became of a request whose answer came before its body: whether the
// answer ended, and the RST_STREAM code the server sent for it, if any.
struct EarlyAnswer {
  bool answered = false;
  std::optional<std::uint32_t> reset;
};

// POSTs on stream 1, waits for the answer's end, then sends `body` bytes of
// body (END_STREAM on the last frame; none at all when zero) and reads on
// until the server resets the stream or `listen` passes.
asio::awaitable<EarlyAnswer> earlyAnswer(std::uint16_t port, std::size_t body, std::chrono::milliseconds listen) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  EarlyAnswer out;
  auto [ec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                       asio::as_tuple(asio::use_awaitable));
  if (ec) co_return out;
  std::string hello = kPreface + kSettings + frameOf(1, 4, 1, bytes({0x83, 0x86, 0x84, 0x41, 0x01, 'x'}));
  co_await asio::async_write(s, asio::buffer(hello), asio::as_tuple(asio::use_awaitable));
  asio::steady_timer limiter(ex, std::chrono::seconds(5));
  limiter.async_wait([&s](boost::system::error_code e) {
    if (!e) s.close(e);
  });
  std::string in;
  std::array<char, 16384> buf;
  bool sent = false;
  for (;;) {
    // Frames whole so far.
    std::size_t at = 0;
    for (; at + 9 <= in.size();) {
      auto byte = [&](std::size_t k) { return std::uint32_t(std::uint8_t(in[at + k])); };
      std::size_t len = (byte(0) << 16) | (byte(1) << 8) | byte(2);
      if (at + 9 + len > in.size()) break;
      std::uint32_t type = byte(3), flags = byte(4), stream = byte(8);
      if (stream == 1 && (type == 0 || type == 1) && (flags & 1)) out.answered = true;
      if (stream == 1 && type == 3 && len == 4) out.reset = (byte(9) << 24) | (byte(10) << 16) | (byte(11) << 8) | byte(12);
      at += 9 + len;
    }
    in.erase(0, at);
    if (out.reset) break;
    if (out.answered && !sent) {
      sent = true;
      std::string frames;
      for (std::size_t left = body; left > 0;) {
        std::size_t n = std::min<std::size_t>(left, 16384);
        left -= n;
        frames += frameOf(0, left == 0 ? 1 : 0, 1, std::string(n, 'b'));
      }
      if (!frames.empty()) co_await asio::async_write(s, asio::buffer(frames), asio::as_tuple(asio::use_awaitable));
      limiter.expires_after(listen);
      limiter.async_wait([&s](boost::system::error_code e) {
        if (!e) s.close(e);
      });
    }
    auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (rec) break;
    in.append(buf.data(), n);
  }
  limiter.cancel();
  co_return out;
}

// An answer sent before the request body: the rest of a small body is
// read and dropped, so the stream ends without a reset (a client that sends
// its body after its headers still gets the answer); a large or a stalled
// one is told to stop with RST_STREAM NO_ERROR.
TEST(H2Conn, AnAnswerBeforeTheBodyDrainsABoundedRest) {
  ServerThread srv(handlerFunc([](ResponseWriter& w, Request&) -> asio::awaitable<void> {
                     w.writeHeader(401);
                     co_return;
                   }),
                   std::nullopt);
  struct Case {
    const char* name;
    std::size_t body;
    std::optional<std::uint32_t> reset;
  };
  const Case cases[] = {
      {"a body of 2,000 bytes", 2000, std::nullopt},
      {"a body past the bound", 4 * h2::kDrainBytes, 0},
      {"a body that never comes", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto end = runCo(io, earlyAnswer(srv.port(), c.body, h2::kDrainTime + 500ms), 10s);
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->answered);
    EXPECT_EQ(end->reset, c.reset);
  }
}

}  // namespace
}  // namespace marlevo::http::testing
