// The stack on an event loop: two stacks joined back to back, one as the
// split router's local wire (promiscuous, spoofing, a forwarder), the other
// as an application host dialling anywhere through it.

#include "tcpip/stack.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "script.hpp"

namespace marlevo::tcpip {
namespace {

using namespace testing;
using namespace std::chrono_literals;

struct Bed : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<Stack> app;   // the application side: one address
  std::shared_ptr<Stack> wire;  // the local wire: any destination
  Context ctx = Context::background().child();

  void SetUp() override { build(); }
  void build(std::size_t linkQueue = 128) {
    StackOptions a;
    a.addresses = {*IPAddr::parse("10.0.0.2"), *IPAddr::parse("fd00::2")};
    a.linkQueue = linkQueue;
    auto sa = Stack::New(io.get_executor(), a);
    ASSERT_TRUE(sa) << sa.error().text();
    app = *sa;
    StackOptions w;
    w.promiscuous = w.spoofing = true;
    w.linkQueue = linkQueue;
    auto sw = Stack::New(io.get_executor(), w);
    ASSERT_TRUE(sw);
    wire = *sw;
    join(app, wire);
    join(wire, app);
  }
  void join(std::shared_ptr<Stack> from, std::shared_ptr<Stack> to) {
    std::weak_ptr<Stack> weak = to;
    asio::co_spawn(io, from->Pump(ctx, [weak](std::span<const std::uint8_t> p) -> asio::awaitable<Status> {
      if (auto t = weak.lock()) t->Inject(p);
      co_return Status{};
    }), [](std::exception_ptr, Status) {});
  }
  void TearDown() override {
    ctx.cancel();
    if (app) app->Close();
    if (wire) wire->Close();
    io.run_for(50ms);
  }

  template <class T>
  std::optional<T> run(asio::awaitable<T> task, std::chrono::milliseconds limit = 5000ms) {
    auto out = std::make_shared<std::optional<T>>();
    asio::co_spawn(io, std::move(task), [out](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);
      out->emplace(std::move(v));
    });
    auto end = std::chrono::steady_clock::now() + limit;
    while (!*out && std::chrono::steady_clock::now() < end) {
      io.restart();
      io.run_for(5ms);
    }
    return std::move(*out);
  }
  void spin(std::chrono::milliseconds d) {
    auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
      io.restart();
      io.run_for(5ms);
    }
  }
};

asio::awaitable<Result<std::string>> readAll(TCPConnPtr c) {
  std::string out;
  for (;;) {
    auto v = co_await c->ReadView();
    if (!v) {
      if (is(v.error(), marlevo::errs::eof())) co_return out;
      co_return fail(v.error());
    }
    out += textOf(*v);
    c->Consume(v->size());
  }
}

asio::awaitable<Status> writeText(TCPConnPtr c, std::string s) {
  co_return co_await c->Write(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

TEST_F(Bed, ForwarderAcceptsAnyDestinationAndAnswersAsIt) {
  AddrPort seenLocal, seenRemote;
  wire->SetTCPForwarder(128, [&](TCPRequest req) -> asio::awaitable<void> {
    seenLocal = req.Local();
    seenRemote = req.Remote();
    auto conn = co_await req.Accept();
    if (!conn) co_return;
    // Echo in upper case until the application half-closes, then close ours.
    auto got = co_await readAll(*conn);
    if (!got) co_return;
    for (char& ch : *got) ch = char(std::toupper(ch));
    (void)co_await writeText(*conn, *got);
    (void)(*conn)->CloseWrite();
    (void)co_await (*conn)->Drain();
  });
  for (const char* dst : {"203.0.113.5:80", "[2001:db8::5]:443"}) {
    auto r = run([&]() -> asio::awaitable<Result<std::string>> {
      auto c = co_await app->DialTCP(ctx, *AddrPort::parse(dst));
      if (!c) co_return fail(c.error());
      if (auto st = co_await writeText(*c, "hello, wire"); !st) co_return fail(st.error());
      if (auto st = (*c)->CloseWrite(); !st) co_return fail(st.error());
      co_return co_await readAll(*c);
    }());
    ASSERT_TRUE(r) << dst;
    ASSERT_TRUE(*r) << r->error().text();
    EXPECT_EQ(**r, "HELLO, WIRE");
    EXPECT_EQ(seenLocal.toString(), dst);
    EXPECT_TRUE(seenRemote.addr() == *IPAddr::parse("10.0.0.2") || seenRemote.addr() == *IPAddr::parse("fd00::2"));
  }
}

TEST_F(Bed, ForwarderResetIsARefusedConnection) {
  wire->SetTCPForwarder(128, [](TCPRequest req) -> asio::awaitable<void> {
    req.Reset();
    co_return;
  });
  auto r = run(app->DialTCP(ctx, *AddrPort::parse("198.51.100.1:22")));
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_TRUE(is(r->error(), errs::refused()));
  EXPECT_EQ(r->error().text(), "connection refused");
  // A handler that returns without deciding resets too.
  wire->SetTCPForwarder(128, [](TCPRequest) -> asio::awaitable<void> { co_return; });
  auto r2 = run(app->DialTCP(ctx, *AddrPort::parse("198.51.100.1:22")));
  ASSERT_TRUE(r2);
  EXPECT_TRUE(is(r2->error(), errs::refused()));
}

TEST_F(Bed, NoForwarderRefusesAndATimeoutEndsADial) {
  auto r = run(app->DialTCP(ctx, *AddrPort::parse("198.51.100.1:22")));
  ASSERT_TRUE(r);
  EXPECT_TRUE(is(r->error(), errs::refused()));
  // A forwarder that holds the SYN for long: the dialler's context ends it.
  wire->SetTCPForwarder(128, [this](TCPRequest req) -> asio::awaitable<void> {
    asio::steady_timer t(io, 2s);
    co_await t.async_wait(asio::use_awaitable);
    req.Reset();
  });
  Context short_ = ctx.withTimeout(100ms);
  auto r2 = run(app->DialTCP(short_, *AddrPort::parse("198.51.100.1:22")));
  ASSERT_TRUE(r2);
  EXPECT_TRUE(is(r2->error(), marlevo::errs::deadlineExceeded()));
}

TEST_F(Bed, HandshakesInFlightAreLimited) {
  int started = 0;
  bool open = false;
  auto gate = std::make_shared<asio::steady_timer>(io, std::chrono::steady_clock::time_point::max());
  wire->SetTCPForwarder(2, [&, gate](TCPRequest req) -> asio::awaitable<void> {
    ++started;
    if (!open) (void)co_await gate->async_wait(asio::as_tuple(asio::use_awaitable));
    auto c = co_await req.Accept();
    if (c) (*c)->Close();
  });
  std::vector<std::shared_ptr<std::optional<Result<TCPConnPtr>>>> dials;
  for (int i = 0; i < 3; ++i) {
    auto out = std::make_shared<std::optional<Result<TCPConnPtr>>>();
    asio::co_spawn(io, app->DialTCP(ctx, *AddrPort::parse("198.51.100.1:80")),
                   [out](std::exception_ptr, Result<TCPConnPtr> r) { out->emplace(std::move(r)); });
    dials.push_back(out);
  }
  spin(300ms);
  EXPECT_EQ(started, 2);  // the third SYN was dropped, to be retried
  open = true;
  gate->cancel();
  // The third's SYN comes again after its one-second timeout.
  auto end = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < end && !(*dials[2])) {
    io.restart();
    io.run_for(10ms);
  }
  EXPECT_EQ(started, 3);
  for (auto& d : dials) {
    ASSERT_TRUE(*d);
    EXPECT_TRUE(**d) << (**d).error().text();
  }
}

TEST_F(Bed, LargeTransfersBothWaysThroughASmallLink) {
  TearDown();
  ctx = Context::background().child();
  build(8);
  constexpr std::size_t kBytes = 4 << 20;
  auto pattern = [](std::size_t i) { return std::uint8_t((i * 131) ^ (i >> 9)); };
  wire->SetTCPForwarder(128, [&](TCPRequest req) -> asio::awaitable<void> {
    auto c = co_await req.Accept();
    if (!c) co_return;
    // Sends its own pattern while checking the application's.
    auto conn = *c;
    asio::co_spawn(io, [](TCPConnPtr conn, auto pattern) -> asio::awaitable<void> {
      std::size_t sent = 0;
      while (sent < kBytes) {
        auto room = co_await conn->WriteRoom();
        if (!room) co_return;
        std::size_t n = 0;
        for (auto part : {room->a, room->b})
          for (std::size_t i = 0; i < part.size() && sent + n < kBytes; ++i, ++n) part[i] = pattern(sent + n);
        conn->Commit(n);
        sent += n;
      }
      (void)conn->CloseWrite();
    }(conn, pattern), asio::detached);
    std::size_t got = 0;
    bool ok = true;
    for (;;) {
      auto v = co_await conn->ReadView();
      if (!v) break;
      for (auto part : {v->a, v->b}) {
        for (std::size_t i = 0; i < part.size(); ++i) ok &= part[i] == pattern(got + i);
        got += part.size();
      }
      conn->Consume(v->size());
    }
    if (ok && got == kBytes) (void)co_await conn->Drain();
    else conn->Abort();
  });
  auto r = run([&]() -> asio::awaitable<Result<std::size_t>> {
    auto c = co_await app->DialTCP(ctx, *AddrPort::parse("192.0.2.9:9"));
    if (!c) co_return fail(c.error());
    auto conn = *c;
    asio::co_spawn(io, [](TCPConnPtr conn, auto pattern) -> asio::awaitable<void> {
      std::vector<std::uint8_t> buf(100'000);
      std::size_t sent = 0;
      while (sent < kBytes) {
        std::size_t n = std::min(buf.size(), kBytes - sent);
        for (std::size_t i = 0; i < n; ++i) buf[i] = pattern(sent + i);
        if (!co_await conn->Write(std::span(buf.data(), n))) co_return;
        sent += n;
      }
      (void)conn->CloseWrite();
    }(conn, pattern), asio::detached);
    std::vector<std::uint8_t> buf(70'000);
    std::size_t got = 0;
    for (;;) {
      auto n = co_await conn->Read(buf);
      if (!n) {
        if (is(n.error(), marlevo::errs::eof())) break;
        co_return fail(n.error());
      }
      for (std::size_t i = 0; i < *n; ++i)
        if (buf[i] != pattern(got + i)) co_return fail("corrupt at " + std::to_string(got + i));
      got += *n;
    }
    co_return got;
  }(), 30s);
  if (!r) {
    for (auto* st : {app.get(), wire.get()}) {
      auto& x = st->Stats();
      std::printf("in %llu out %llu seg %llu/%llu retrans %llu timeouts %llu linkFull %llu conns %zu\n",
                  (unsigned long long)x.packetsIn, (unsigned long long)x.packetsOut, (unsigned long long)x.segmentsIn,
                  (unsigned long long)x.segmentsOut, (unsigned long long)x.retransmits, (unsigned long long)x.timeouts,
                  (unsigned long long)x.linkFull, st->Connections());
    }
  }
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r) << r->error().text();
  EXPECT_EQ(**r, kBytes);
  EXPECT_EQ(app->Stats().retransmits, 0u);  // the link never drops: nothing to resend
}

TEST_F(Bed, UDPFlowsGetEndpoints) {
  std::vector<std::string> flows;
  std::vector<UDPEndpointPtr> keep;
  wire->SetUDPHandler([&](UDPRequest& req) {
    flows.push_back(req.Local().toString());
    auto ep = req.CreateEndpoint();
    if (!ep) return;
    keep.push_back(*ep);
    asio::co_spawn(io, [](UDPEndpointPtr ep) -> asio::awaitable<void> {
      std::uint8_t buf[8192];
      for (;;) {
        auto n = co_await ep->Read(buf);
        if (!n) co_return;
        std::reverse(buf, buf + *n);
        if (!co_await ep->Write(std::span(buf, *n))) co_return;
      }
    }(*ep), asio::detached);
  });
  auto r = run([&]() -> asio::awaitable<Result<std::string>> {
    auto ep = app->DialUDP(*AddrPort::parse("198.51.100.53:53"));
    if (!ep) co_return fail(ep.error());
    std::string all;
    // The third is larger than the MTU: fragments both ways.
    for (std::string msg : {std::string("one"), std::string("two"), std::string(4000, 'f') + "!"}) {
      if (auto st = co_await (*ep)->Write(std::span(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size())); !st)
        co_return fail(st.error());
      std::uint8_t buf[8000];
      auto n = co_await (*ep)->Read(buf);
      if (!n) co_return fail(n.error());
      all.append(reinterpret_cast<char*>(buf), *n);
    }
    // Too big for any IP packet.
    std::vector<std::uint8_t> big(65530);
    auto st = co_await (*ep)->Write(big);
    if (st || !is(st.error(), errs::messageTooLong())) co_return fail("big datagram taken: " + (st ? std::string("ok") : st.error().text()));
    co_return all;
  }());
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r) << r->error().text();
  EXPECT_EQ(**r, "enoowt!" + std::string(4000, 'f'));
  EXPECT_EQ(wire->Stats().reassembled, 1u);
  EXPECT_EQ(app->Stats().reassembled, 1u);
  EXPECT_EQ(flows, std::vector<std::string>{"198.51.100.53:53"});  // one flow, one endpoint
}

TEST_F(Bed, ClosingEndsWaitsAndContextsCloseConnections) {
  auto accepted = std::make_shared<std::optional<TCPConnPtr>>();
  wire->SetTCPForwarder(128, [accepted](TCPRequest req) -> asio::awaitable<void> {
    auto c = co_await req.Accept();
    if (c) *accepted = *c;
  });
  auto c = run(app->DialTCP(ctx, *AddrPort::parse("198.51.100.1:80")));
  ASSERT_TRUE(c && *c);
  spin(20ms);
  ASSERT_TRUE(*accepted);
  // The accepted side goes with its path context; the application sees EOF.
  Context path = ctx.child();
  Registration reg = (**accepted)->CloseOnDone(path);
  path.cancel();
  auto r = run(readAll(**c));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, "");
  // Closing the stack ends a pending read at once.
  auto c2 = run(app->DialTCP(ctx, *AddrPort::parse("198.51.100.1:81")));
  ASSERT_TRUE(c2 && *c2);
  auto pending = std::make_shared<std::optional<Result<Spans>>>();
  asio::co_spawn(io, (**c2)->ReadView(), [pending](std::exception_ptr, Result<Spans> v) { pending->emplace(v); });
  spin(20ms);
  EXPECT_FALSE(*pending);
  app->Close();
  spin(20ms);
  ASSERT_TRUE(*pending);
  EXPECT_TRUE(is((*pending)->error(), marlevo::errs::closed()));
  auto late = run(app->DialTCP(ctx, *AddrPort::parse("198.51.100.1:82")));
  ASSERT_TRUE(late);
  EXPECT_TRUE(is(late->error(), marlevo::errs::closed()));
}

}  // namespace
}  // namespace marlevo::tcpip
