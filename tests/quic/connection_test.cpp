// QUIC v1 over loopback UDP: handshakes with and without Retry, refused
// tokens, TLS and ECH, datagrams, streams under flow control, timers and the
// errors a dial reports.
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/query.hpp>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "fixture.hpp"
#include "tls/crypto.hpp"

namespace marlevo::quic::testing {
namespace {

using Conn = std::shared_ptr<Connection>;

asio::awaitable<void> echoStreams(Conn c) {
  Context ctx = c->context();
  for (;;) {
    auto st = co_await c->acceptStream(ctx);
    if (!st) co_return;
    asio::co_spawn(
        c->executor(),
        [s = *st, ctx]() -> asio::awaitable<void> {
          std::vector<std::uint8_t> buf(16384);
          for (;;) {
            auto n = co_await s->read(ctx, buf);
            if (!n) {
              if (is(n.error(), marlevo::errs::eof())) (void)s->finish();
              co_return;
            }
            auto wrote = co_await s->write(ctx, std::span(buf.data(), *n));
            if (!wrote) co_return;
          }
        },
        asio::detached);
  }
}

asio::awaitable<void> echoDatagrams(Conn c) {
  Context ctx = c->context();
  Bytes d;
  while (co_await c->receiveDatagram(ctx, d)) (void)c->sendDatagram(d);
}

asio::awaitable<void> echoAll(Conn c) {
  asio::co_spawn(c->executor(), echoDatagrams(c), asio::detached);
  co_await echoStreams(c);
}

DialOptions options(TransportConfig t = quickConfig()) {
  DialOptions o;
  o.transport = t;
  return o;
}

// One round trip on a fresh stream.
asio::awaitable<Status> pingStream(Conn c, std::string_view text) {
  Context ctx = c->context();
  auto st = co_await c->openStream(ctx);
  if (!st) co_return fail(st.error());
  if (auto s = co_await (*st)->write(ctx, asBytes(text)); !s) co_return s;
  if (auto s = (*st)->finish(); !s) co_return s;
  std::string got;
  std::uint8_t buf[256];
  for (;;) {
    auto n = co_await (*st)->read(ctx, buf);
    if (!n) {
      if (!is(n.error(), marlevo::errs::eof())) co_return fail(n.error());
      break;
    }
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  if (got != text) co_return fail("echo mismatch: " + got);
  co_return Status{};
}

TEST(Handshake, CompletesWithAndWithoutRetry) {
  for (bool retry : {true, false}) {
    SCOPED_TRACE(retry ? "retry" : "no retry");
    ServerOptions so;
    so.transport = quickConfig();
    so.retry = retry;
    Loopback lb(so);
    lb.serveEach(echoAll);
    auto tls = clientTls(lb.cert);
    auto c = runCo(lb.io, dial(Context::background(), lb.address(), tls, options()));
    ASSERT_TRUE(c && *c) << (c ? c->error().text() : "timeout");
    Conn conn = **c;
    auto st = conn->tlsState();
    EXPECT_TRUE(st.handshakeComplete);
    EXPECT_EQ(st.version, TLS1_3_VERSION);
    EXPECT_EQ(st.alpn, "h3");
    EXPECT_TRUE(conn->peerSupportsDatagrams());
    // More streams in turn than the server allows at once (four).
    for (int i = 0; i < 10; ++i) {
      auto ping = runCo(lb.io, pingStream(conn, "hello over quic"));
      ASSERT_TRUE(ping && *ping) << i << ": " << (ping ? ping->error().text() : "timeout");
    }
    EXPECT_EQ(lb.server->stats().retries, retry ? 1u : 0u);
    EXPECT_EQ(lb.server->connections(), 1u);

    // A key update keeps both directions working.
    ASSERT_TRUE(conn->updateKeys());
    auto ping = runCo(lb.io, pingStream(conn, "after key update"));
    ASSERT_TRUE(ping && *ping) << (ping ? ping->error().text() : "timeout");

    conn->close(0);
    EXPECT_TRUE(is(conn->context().cause(), errs::closed()));
    ASSERT_TRUE(marlevo::testing::runUntil(lb.io, [&] { return lb.server->connections() == 0; }));
  }
}

// An application that only notes when it may open streams, and opens one.
struct StreamsReadyProbe final : Application {
  explicit StreamsReadyProbe(Connection& c) : conn(c) {}
  Status onStreamsReady() override {
    ++calls;
    handshakeDoneThen = conn.handshakeComplete();
    opened = conn.openUniStream().has_value();
    return {};
  }
  Status onStreamData(std::int64_t, std::span<const std::uint8_t>, bool) override { return {}; }
  Status onStreamAcked(std::int64_t, std::uint64_t) override { return {}; }
  Status onStreamClosed(std::int64_t, std::optional<std::uint64_t>) override { return {}; }
  Status onStreamReset(std::int64_t, std::uint64_t) override { return {}; }
  Status onStopSending(std::int64_t, std::uint64_t) override { return {}; }
  void onWritable(std::int64_t) override {}
  Status onDatagram(std::span<const std::uint8_t>) override { return {}; }
  Pending pending(std::span<ngtcp2_vec>) override { return {}; }
  Status wrote(std::int64_t, std::size_t, bool) override { return {}; }
  void blocked(std::int64_t, bool) override {}

  Connection& conn;
  int calls = 0;
  bool handshakeDoneThen = true;
  bool opened = false;
};

// A server's streams open with its 1-RTT keys, before the handshake is done,
// so that what it sends on them at once rides with its handshake flight.
TEST(Handshake, AServerOpensItsStreamsWithItsFirstFlight) {
  for (bool retry : {true, false}) {
    SCOPED_TRACE(retry ? "retry" : "no retry");
    std::shared_ptr<StreamsReadyProbe> probe;
    ServerOptions so;
    so.transport = quickConfig();
    so.retry = retry;
    so.application = [&](Connection& c) {
      probe = std::make_shared<StreamsReadyProbe>(c);
      return probe;
    };
    Loopback lb(so);
    lb.serveEach([](Conn) -> asio::awaitable<void> { co_return; });
    auto c = runCo(lb.io, dial(Context::background(), lb.address(), clientTls(lb.cert), options()));
    ASSERT_TRUE(c && *c) << (c ? c->error().text() : "timeout");
    ASSERT_TRUE(marlevo::testing::runUntil(lb.io, [&] { return probe && probe->conn.handshakeComplete(); }));
    EXPECT_EQ(probe->calls, 1);
    EXPECT_FALSE(probe->handshakeDoneThen);
    EXPECT_TRUE(probe->opened);
    (**c)->close(0);
  }
}

// Over each kind of server address, down to the socket each connection
// gets of its own: a dual-stack one too, whose IPv4 clients arrive mapped.
TEST(Handshake, OverEachKindOfServerAddress) {
  struct Case {
    const char* bind;
    const char* dial;
  } cases[] = {{"127.0.0.1", "127.0.0.1"}, {"0.0.0.0", "127.0.0.1"}, {"::1", "::1"}, {"::", "::1"}, {"::", "127.0.0.1"}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.bind) + " from " + tc.dial);
    asio::io_context io;
    auto cert = makeCert(tc.dial);
    auto server = Server::listen(io.get_executor(), AddrPort(*IPAddr::parse(tc.bind), 0), serverTls(cert), {});
    if (!server && std::string_view(tc.bind).contains(':')) GTEST_SKIP() << "no IPv6: " << server.error().text();
    ASSERT_TRUE(server) << server.error().text();
    asio::co_spawn(
        io,
        [srv = *server]() -> asio::awaitable<void> {
          auto c = co_await srv->accept(Context::background());
          if (c) asio::co_spawn(srv->socket().executor(), echoAll(*c), asio::detached);
        },
        asio::detached);
    AddrPort to(*IPAddr::parse(tc.dial), (*server)->address().port());
    auto c = runCo(io, dial(Context::background(), to, clientTls(cert), options()));
    ASSERT_TRUE(c && *c) << (c ? c->error().text() : "timeout");
    EXPECT_EQ((**c)->remote().is6(), to.addr().is6());
    auto ping = runCo(io, pingStream(**c, "over each"));
    ASSERT_TRUE(ping && *ping) << (ping ? ping->error().text() : "timeout");
    EXPECT_EQ((*server)->stats().ownSockets, 1u);
    (**c)->close(0);
    (*server)->close();
  }
}

TEST(Handshake, RefusesForgedTokensAndTooManyConnections) {
  std::vector<std::string> refused;
  ServerOptions so;
  so.transport = quickConfig();
  so.maxConnections = 1;
  so.onRefused = [&](std::string_view r) { refused.emplace_back(r); };
  std::weak_ptr<Connection> serverSide;  // the newest; the loop owns it
  so.onConnection = [&](const std::shared_ptr<Connection>& c) { serverSide = c; };
  Loopback lb(so);
  lb.serveEach(echoAll);
  auto tls = clientTls(lb.cert);

  // A token in our layout but not made by this server.
  DialOptions forged = options();
  forged.token = Bytes(RetryTokens::kMaxLength, 0x11);
  forged.token[0] = RetryTokens::kMagic;
  forged.token[9] = 20;
  auto f = runCo(lb.io, dial(Context::background(), lb.address(), tls, forged));
  ASSERT_TRUE(f);
  ASSERT_FALSE(*f);
  const auto* te = as<TransportError>(f->error());
  ASSERT_NE(te, nullptr) << f->error().text();
  EXPECT_EQ(te->code, NGTCP2_INVALID_TOKEN);
  EXPECT_TRUE(te->remote);
  EXPECT_EQ(lb.server->stats().invalidTokens, 1u);
  EXPECT_EQ(lb.server->connections(), 0u);

  // At the limit, a connection without an admitted session gives way to
  // the newcomer; one that carries a session does not.
  auto first = runCo(lb.io, dial(Context::background(), lb.address(), tls, options()));
  ASSERT_TRUE(first && *first);
  auto second = runCo(lb.io, dial(Context::background(), lb.address(), tls, options()));
  ASSERT_TRUE(second && *second) << (second ? second->error().text() : "timeout");
  EXPECT_EQ(refused, std::vector<std::string>{"connection_limit"});
  ASSERT_TRUE(marlevo::testing::runUntil(lb.io, [&] { return (**first)->closed(); }));
  te = as<TransportError>((**first)->context().cause());
  ASSERT_NE(te, nullptr) << (**first)->context().cause().text();
  EXPECT_EQ(te->code, NGTCP2_CONNECTION_REFUSED);
  EXPECT_TRUE(te->remote);

  auto admitted = serverSide.lock();
  ASSERT_TRUE(admitted);
  admitted->keep();
  admitted.reset();
  auto third = runCo(lb.io, dial(Context::background(), lb.address(), tls, options()));
  ASSERT_TRUE(third);
  ASSERT_FALSE(*third);
  te = as<TransportError>(third->error());
  ASSERT_NE(te, nullptr) << third->error().text();
  EXPECT_EQ(te->code, NGTCP2_CONNECTION_REFUSED);
  EXPECT_EQ(refused, (std::vector<std::string>{"connection_limit", "connection_limit"}));
  EXPECT_FALSE((**second)->closed());
  (**second)->close(0);
}

TEST(Handshake, CertificateRejectionIsATlsAlert) {
  // The server learns why each connection ended (the exit reports it).
  std::vector<std::shared_ptr<Connection>> seen;
  ServerOptions so;
  so.transport = quickConfig();
  so.onConnection = [&](const std::shared_ptr<Connection>& c) { seen.push_back(c); };
  Loopback lb(so);
  auto other = makeCert("127.0.0.1");
  auto c = runCo(lb.io, dial(Context::background(), lb.address(), clientTls(other), options()));
  ASSERT_TRUE(c);
  ASSERT_FALSE(*c);
  const Error& err = c->error();
  const auto* te = as<TransportError>(err);
  ASSERT_NE(te, nullptr) << err.text();
  EXPECT_TRUE(te->tlsAlert());
  EXPECT_FALSE(te->remote);
  EXPECT_TRUE(is(err, tls::errs::certificate())) << err.text();

  ASSERT_EQ(seen.size(), 1u);
  ASSERT_TRUE(marlevo::testing::runUntil(lb.io, [&] { return seen[0]->closed(); }));
  const auto* serverSide = as<TransportError>(seen[0]->context().cause());
  ASSERT_NE(serverSide, nullptr) << seen[0]->context().cause().text();
  EXPECT_TRUE(serverSide->tlsAlert());
  EXPECT_TRUE(serverSide->remote);
  EXPECT_EQ(serverSide->code, te->code);
  EXPECT_EQ(lb.server->connections(), 0u);
  seen.clear();  // connections go before their event loop
}

TEST(Handshake, ServerSideTimeoutOfAClientThatVanished) {
  // The client's socket closes as soon as the server has a connection for
  // it, so the handshake never completes there.
  std::shared_ptr<UdpSocket> clientSocket;
  std::shared_ptr<Connection> serverConn;
  ServerOptions so;
  so.transport = quickConfig();
  so.transport.handshakeTimeout = 300ms;
  so.onConnection = [&](const std::shared_ptr<Connection>& c) {
    serverConn = c;
    clientSocket->close();
  };
  Loopback lb(so);
  DialOptions o = options();
  o.socketFactory = [&](asio::any_io_executor ex, bool v6) {
    auto s = systemSocket(ex, v6);
    if (s) clientSocket = *s;
    return s;
  };
  auto r = runCo(lb.io, dial(Context::background(), lb.address(), clientTls(lb.cert), o));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  ASSERT_TRUE(serverConn);
  ASSERT_TRUE(marlevo::testing::runUntil(lb.io, [&] { return serverConn->closed(); }, 3s));
  EXPECT_EQ(serverConn->context().cause(), errs::handshakeTimeout()) << serverConn->context().cause().text();
  EXPECT_EQ(lb.server->connections(), 0u);
  serverConn.reset();
}

TEST(Handshake, EchIsAcceptedOverQuic) {
  auto key = tls::generateEchKey(7, "public.example");
  ASSERT_TRUE(key);
  tls::EchKey ek{key->config, key->privateKey, true, std::nullopt};
  auto inner = makeCert("exit.example");
  asio::io_context io;
  auto cfg = tls::ServerConfig::make({{inner, makeCert("public.example")}, {ek}});
  ASSERT_TRUE(cfg) << cfg.error().text();
  std::shared_ptr<const tls::ServerConfig> sc = *cfg;
  auto sctx = tls::ServerContext::make([sc] { return sc; }, {"h3"});
  ASSERT_TRUE(sctx);
  auto server = Server::listen(io.get_executor(), kLoopback, *sctx, {});
  ASSERT_TRUE(server);
  DialOptions o = options();
  o.serverName = "exit.example";
  o.echConfigList = tls::echConfigList(std::vector<Bytes>{ek.config});
  auto c = runCo(io, dial(Context::background(), (*server)->address(), clientTls(inner), o));
  ASSERT_TRUE(c && *c) << (c ? c->error().text() : "timeout");
  auto st = (**c)->tlsState();
  EXPECT_TRUE(st.echAccepted);
  EXPECT_EQ(st.serverName, "exit.example");
  (**c)->close(0);

  // A configuration the server has no key for: rejected, with the server's
  // current list to retry with (authenticated by the public name).
  auto stale = tls::generateEchKey(9, "public.example");
  ASSERT_TRUE(stale);
  DialOptions old = o;
  old.echConfigList = tls::echConfigList(std::vector<Bytes>{stale->config});
  std::vector<tls::Certificate> anchors{inner.leaf(), (*cfg)->certificates()[1].leaf()};
  auto both = *tls::ClientContext::make({tls::Roots::fromCertificates(anchors), {"h3"}});
  auto r = runCo(io, dial(Context::background(), (*server)->address(), both, old));
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_TRUE(is(r->error(), tls::errs::echRejected())) << r->error().text();
  const auto* retry = as<tls::EchRetryConfigs>(r->error());
  ASSERT_NE(retry, nullptr);
  EXPECT_EQ(retry->list, tls::echConfigList(std::vector<Bytes>{ek.config}));
  (*server)->close();
}

TEST(Datagrams, TenThousandEchoWithoutLoss) {
  ServerOptions so;
  so.transport = quickConfig();
  Loopback lb(so);
  lb.serveEach(echoAll);
  auto c = runCo(lb.io, dial(Context::background(), lb.address(), clientTls(lb.cert), options()));
  ASSERT_TRUE(c && *c);
  Conn conn = **c;
  ASSERT_GE(conn->maxDatagramSize(), 1200u);

  constexpr int kCount = 10'000;
  struct Tally {
    int sent = 0, received = 0, corrupt = 0;
  } t;
  auto payload = [](int i, Bytes& out) {
    out.resize(static_cast<std::size_t>(i % 1200 + 1));
    for (std::size_t k = 0; k < out.size(); ++k) out[k] = static_cast<std::uint8_t>(i * 31 + k);
    out[0] = static_cast<std::uint8_t>(i);
  };
  auto done = runCo(
      lb.io,
      [&]() -> asio::awaitable<Status> {
        Context ctx = conn->context();
        Bytes out, in, want;
        while (t.received < kCount) {
          // Keep a window in flight, as a tunnel under load would.
          while (t.sent < kCount && t.sent - t.received < 64) {
            payload(t.sent++, out);
            if (auto s = conn->sendDatagram(out); !s) co_return s;
          }
          auto r = co_await conn->receiveDatagram(ctx.withTimeout(2s), in);
          if (!r) break;  // the rest is lost
          // Datagrams may be reordered: check the payload its first byte and size name.
          int i = t.received++;
          (void)i;
          int size = static_cast<int>(in.size());
          bool match = false;
          for (int cand = size - 1; cand < kCount; cand += 1200) {
            if (static_cast<std::uint8_t>(cand) != in[0]) continue;
            payload(cand, want);
            if (want == in) {
              match = true;
              break;
            }
          }
          if (!match) ++t.corrupt;
        }
        co_return Status{};
      }(),
      60s);
  ASSERT_TRUE(done && *done);
  auto stats = conn->datagramStats();
  int lost = kCount - t.received;
  EXPECT_EQ(lost, 0) << "lost " << lost << ", dropped at send " << stats.dropped << ", declared lost " << stats.lost;
  EXPECT_EQ(t.corrupt, 0);
  conn->close(0);
}

TEST(Datagrams, TooLargeForThePathIsATypedError) {
  Loopback lb;
  auto c = runCo(lb.io, dial(Context::background(), lb.address(), clientTls(lb.cert), options()));
  ASSERT_TRUE(c && *c);
  Conn conn = **c;
  std::size_t max = conn->maxDatagramSize();
  EXPECT_GE(max, 1280u + 2);  // a tunnel packet behind its stream and context IDs
  EXPECT_LT(max, quickConfig().initialPacketSize);
  Bytes big(max + 1, 1);
  auto s = conn->sendDatagram(big);
  ASSERT_FALSE(s);
  EXPECT_TRUE(is(s.error(), errs::datagramTooLarge()));
  big.resize(max);
  EXPECT_TRUE(conn->sendDatagram(big));

  // A peer without datagram support.
  TransportConfig noDgram = quickConfig();
  noDgram.datagrams = false;
  ServerOptions so;
  so.transport = noDgram;
  Loopback plain(so);
  auto p = runCo(plain.io, dial(Context::background(), plain.address(), clientTls(plain.cert), options()));
  ASSERT_TRUE(p && *p);
  EXPECT_FALSE((**p)->peerSupportsDatagrams());
  s = (**p)->sendDatagram(big);
  ASSERT_FALSE(s);
  EXPECT_TRUE(is(s.error(), errs::datagramsUnsupported()));
}

TEST(Streams, FiftyMegabytesIntactUnderTheTunnelWindows) {
  // The tunnel's windows: 32/64 KiB per stream, 128/256 KiB per connection.
  TransportConfig t;
  t.keepAlive = 0ms;
  ServerOptions so;
  so.transport = t;
  Loopback lb(so);
  constexpr std::size_t kTotal = 50 * 1024 * 1024;
  tls::Digest serverDigest{};
  std::size_t serverGot = 0;
  lb.serveEach([&](Conn c) -> asio::awaitable<void> {
    Context ctx = c->context();
    auto st = co_await c->acceptStream(ctx);
    if (!st) co_return;
    // SHA-256 over everything the stream delivers, then its size back.
    bssl::ScopedEVP_MD_CTX h;
    EVP_DigestInit_ex(h.get(), EVP_sha256(), nullptr);
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      auto n = co_await (*st)->read(ctx, buf);
      if (!n) break;
      EVP_DigestUpdate(h.get(), buf.data(), *n);
      serverGot += *n;
    }
    EVP_DigestFinal_ex(h.get(), serverDigest.data(), nullptr);
    std::string size = std::to_string(serverGot);
    co_await (*st)->write(ctx, asBytes(size));
    (void)(*st)->finish();
  });
  auto c = runCo(lb.io, dial(Context::background(), lb.address(), clientTls(lb.cert), options(t)));
  ASSERT_TRUE(c && *c);
  Conn conn = **c;
  bssl::ScopedEVP_MD_CTX h;
  EVP_DigestInit_ex(h.get(), EVP_sha256(), nullptr);
  auto r = runCo(
      lb.io,
      [&]() -> asio::awaitable<Result<std::string>> {
        Context ctx = conn->context();
        auto st = co_await conn->openStream(ctx);
        if (!st) co_return fail(st.error());
        std::vector<std::uint8_t> chunk(64 * 1024);
        for (std::size_t off = 0; off < kTotal; off += chunk.size()) {
          for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>((off + i) * 7 >> 3);
          EVP_DigestUpdate(h.get(), chunk.data(), chunk.size());
          if (auto s = co_await (*st)->write(ctx, chunk); !s) co_return fail(s.error());
        }
        if (auto s = (*st)->finish(); !s) co_return fail(s.error());
        std::string reply;
        std::uint8_t buf[64];
        for (;;) {
          auto n = co_await (*st)->read(ctx, buf);
          if (!n) break;
          reply.append(reinterpret_cast<char*>(buf), *n);
        }
        co_return reply;
      }(),
      240s);
  ASSERT_TRUE(r && *r) << (r ? r->error().text() : "timeout");
  tls::Digest want;
  EVP_DigestFinal_ex(h.get(), want.data(), nullptr);
  EXPECT_EQ(**r, std::to_string(kTotal));
  EXPECT_EQ(serverGot, kTotal);
  EXPECT_EQ(serverDigest, want);
  conn->close(0);
}

TEST(Timers, IdleTimeoutAndKeepAliveBehaveAsConfigured) {
  struct Case {
    std::chrono::milliseconds keepAlive;
    bool survives;
  };
  // Margins wide enough for a loaded machine: a 1.5 s idle timeout, PINGs
  // every 250 ms, watched for 3.5 s.
  for (Case tc : {Case{0ms, false}, Case{250ms, true}}) {
    SCOPED_TRACE(tc.keepAlive.count());
    TransportConfig t = quickConfig();
    t.idleTimeout = 1500ms;
    t.keepAlive = tc.keepAlive;
    ServerOptions so;
    so.transport = t;
    Loopback lb(so);
    lb.serveEach(echoAll);
    auto c = runCo(lb.io, dial(Context::background(), lb.address(), clientTls(lb.cert), options(t)));
    ASSERT_TRUE(c && *c);
    Conn conn = **c;
    auto start = std::chrono::steady_clock::now();
    marlevo::testing::runUntil(lb.io, [&] { return conn->closed(); }, 3500ms);
    if (tc.survives) {
      EXPECT_FALSE(conn->closed()) << conn->context().cause().text();
      conn->close(0);
    } else {
      ASSERT_TRUE(conn->closed());
      EXPECT_TRUE(is(conn->context().cause(), errs::idleTimeout())) << conn->context().cause().text();
      EXPECT_GE(std::chrono::steady_clock::now() - start, 1400ms);
    }
  }
}

TEST(DialErrors, RefusedPortAndSilentPeer) {
  asio::io_context io;
  auto cert = makeCert("127.0.0.1");
  // A port nobody listens on: the kernel's port unreachable comes back.
  AddrPort closed;
  {
    auto s = UdpSocket::open(io.get_executor(), kLoopback);
    ASSERT_TRUE(s);
    closed = (*s)->local().addrPort();
  }
  auto start = std::chrono::steady_clock::now();
  auto r = runCo(io, dial(Context::background(), closed, clientTls(cert), options()));
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(systemCode(r->error()), std::errc::connection_refused) << r->error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  // A socket that never answers: the handshake timeout.
  auto silent = UdpSocket::open(io.get_executor(), kLoopback);
  ASSERT_TRUE(silent);
  TransportConfig t = quickConfig();
  t.handshakeTimeout = 300ms;
  r = runCo(io, dial(Context::background(), (*silent)->local().addrPort(), clientTls(cert), options(t)));
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_TRUE(is(r->error(), errs::handshakeTimeout())) << r->error().text();

  // The dial's own context ends first.
  Context ctx = Context::background().withTimeout(100ms);
  r = runCo(io, dial(ctx, (*silent)->local().addrPort(), clientTls(cert), options()));
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error(), marlevo::errs::deadlineExceeded());
}

// Runs `fn` on a thread of its own network namespace whose loopback carries
// at most `mtu` bytes.
template <class F>
void inNamespaceWithMtu(int mtu, F fn) {
  std::thread th([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "unshare: " << std::strerror(errno);
      return;
    }
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    ifr.ifr_mtu = mtu;
    bool ok = ioctl(fd, SIOCSIFMTU, &ifr) == 0;
    ifr.ifr_flags = IFF_UP | IFF_RUNNING;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    ::close(fd);
    if (!ok) {
      ADD_FAILURE() << "configuring lo: " << std::strerror(errno);
      return;
    }
    fn();
  });
  th.join();
}

TEST(DialErrors, PathSmallerThanTheInitialPacketIsEmsgsize) {
  if (geteuid() != 0) {
    if (std::getenv("CI") && std::string(std::getenv("CI")) == "true") FAIL() << "needs root for a namespace";
    GTEST_SKIP() << "needs root for a network namespace";
  }
  inNamespaceWithMtu(1280, [] {
    Loopback lb;
    auto r = runCo(lb.io, dial(Context::background(), lb.address(), clientTls(lb.cert), options()));
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(systemCode(r->error()), std::errc::message_size) << r->error().text();
    EXPECT_EQ(r->error().text(), "sendmsg: Message too long");
  });
}

TEST(Endpoint, ClientInitialIsPaddedToTheInitialPacketSize) {
  asio::io_context io;
  auto listener = UdpSocket::open(io.get_executor(), kLoopback);
  ASSERT_TRUE(listener);
  auto cert = makeCert("127.0.0.1");
  Context ctx = Context::background().child();
  asio::co_spawn(io, dial(ctx, (*listener)->local().addrPort(), clientTls(cert), options()), asio::detached);
  Bytes buf(4000);
  SockAddr from;
  std::optional<std::size_t> first;
  ASSERT_TRUE(marlevo::testing::runUntil(io, [&] {
    auto r = (*listener)->receive(buf, from);
    if (r && *r) first = *r;
    return first.has_value();
  }));
  EXPECT_EQ(*first, quickConfig().initialPacketSize);
  ctx.cancel();
  marlevo::testing::runUntil(io, [] { return false; }, 50ms);
}

TEST(Endpoint, AnswersAnUnknownVersionAndDropsJunk) {
  Loopback lb;
  auto probe = UdpSocket::open(lb.io.get_executor(), kLoopback);
  ASSERT_TRUE(probe);
  // A long header of version 0x1a2a3a4a, padded to a client's first size.
  Bytes pkt(1200, 0);
  pkt[0] = 0xc0;
  const std::uint8_t head[] = {0x1a, 0x2a, 0x3a, 0x4a, 8, 1, 2, 3, 4, 5, 6, 7, 8, 4, 9, 9, 9, 9};
  std::memcpy(pkt.data() + 1, head, sizeof(head));
  SockAddr to = SockAddr::of(lb.address());
  OutPacket op{pkt.data(), pkt.size()};
  ASSERT_TRUE((*probe)->send(to, std::span<const OutPacket>(&op, 1)));
  // A short datagram of the same version gets nothing.
  op.size = 100;
  ASSERT_TRUE((*probe)->send(to, std::span<const OutPacket>(&op, 1)));
  Bytes junk(37, 0x42);
  op = {junk.data(), junk.size()};
  ASSERT_TRUE((*probe)->send(to, std::span<const OutPacket>(&op, 1)));
  // An empty datagram (ngtcp2 would assert on it).
  op.size = 0;
  ASSERT_TRUE((*probe)->send(to, std::span<const OutPacket>(&op, 1)));

  Bytes buf(2000);
  SockAddr from;
  std::optional<std::size_t> got;
  ASSERT_TRUE(marlevo::testing::runUntil(lb.io, [&] {
    auto r = (*probe)->receive(buf, from);
    if (r && *r) got = *r;
    return got.has_value();
  }));
  // Version 0, our SCID echoed as DCID, then the supported version 1.
  // first byte, version, DCID (4), SCID (8), then versions
  ASSERT_GE(*got, 1u + 4 + 1 + 4 + 1 + 8 + 4);
  EXPECT_EQ(buf[1] | buf[2] | buf[3] | buf[4], 0);
  EXPECT_EQ(buf[5], 4);
  bool v1 = false;
  for (std::size_t i = 19; i + 4 <= *got; i += 4) v1 |= buf[i] == 0 && buf[i + 1] == 0 && buf[i + 2] == 0 && buf[i + 3] == 1;
  EXPECT_TRUE(v1);
  marlevo::testing::runUntil(lb.io, [] { return false; }, 100ms);
  EXPECT_EQ(lb.server->stats().versionNegotiations, 1u);
  // The short datagram and the junk are dropped; the empty one too, unless
  // receive offload merged it into the junk before it (it adds no bytes).
  EXPECT_GE(lb.server->stats().dropped, 2u);
  EXPECT_LE(lb.server->stats().dropped, 3u);
  EXPECT_EQ(lb.server->connections(), 0u);
}

}  // namespace
}  // namespace marlevo::quic::testing

namespace marlevo::quic::testing {
namespace {

// A server whose connections live on loops of their own: each is served
// there, datagrams and streams echo intact, and closing the server closes
// them all.
TEST(Endpoint, ConnectionsSpreadOverLoopsAndEchoIntact) {
  asio::io_context w1, w2;
  auto g1 = asio::make_work_guard(w1);
  auto g2 = asio::make_work_guard(w2);
  std::thread t1([&] { w1.run(); });
  std::thread t2([&] { w2.run(); });
  {
    ServerOptions so;
    so.transport = quickConfig();
    asio::io_context* main = nullptr;
    Loopback lb([&] {
      so.loops = {w1.get_executor(), w2.get_executor()};
      return so;
    }());
    main = &lb.io;
    std::mutex mu;
    std::set<const void*> loopsSeen;
    asio::co_spawn(
        lb.io,
        [srv = lb.server, &mu, &loopsSeen]() -> asio::awaitable<void> {
          for (;;) {
            auto c = co_await srv->accept(Context::background());
            if (!c) co_return;
            {
              std::lock_guard lock(mu);
              loopsSeen.insert(&asio::query((*c)->executor(), asio::execution::context));
            }
            asio::co_spawn((*c)->executor(), echoAll(*c), asio::detached);
          }
        },
        asio::detached);
    std::vector<Conn> conns;
    for (int i = 0; i < 4; ++i) {
      auto c = runCo(lb.io, dial(Context::background(), lb.address(), clientTls(lb.cert), options()));
      ASSERT_TRUE(c && *c) << (c ? c->error().text() : "timeout");
      conns.push_back(**c);
    }
    for (auto& c : conns) {
      auto st = runCo(lb.io, pingStream(c, std::string(5000, 'q')), 10s);
      ASSERT_TRUE(st && *st) << (st ? st->error().text() : "timeout");
      auto echoed = runCo(
          lb.io,
          [&]() -> asio::awaitable<Status> {
            Bytes out(1000, 0x5a), in;
            for (int k = 0; k < 50; ++k) {
              if (auto s = c->sendDatagram(out); !s) co_return s;
              if (auto r = co_await c->receiveDatagram(c->context().withTimeout(2s), in); !r) co_return r;
              if (in != out) co_return fail("datagram changed");
            }
            co_return Status{};
          }(),
          20s);
      ASSERT_TRUE(echoed && *echoed) << (echoed ? echoed->error().text() : "timeout");
    }
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(loopsSeen.size(), 2u) << "four connections over two loops";
      EXPECT_FALSE(loopsSeen.contains(&asio::query(main->get_executor(), asio::execution::context)));
    }
    EXPECT_EQ(lb.server->connections(), 4u);
    EXPECT_EQ(lb.server->stats().ownSockets, 4u) << "each connection reads a socket of its own";
    lb.server->close();
    for (auto& c : conns) {
      bool ended = false;
      for (int k = 0; k < 200 && !ended; ++k) {
        lb.io.restart();
        lb.io.run_for(10ms);
        ended = c->closed();
      }
      EXPECT_TRUE(ended) << "a client still connected after the server closed";
    }
    // Each connection reports its end to the server's loop after its
    // CONNECTION_CLOSE left: the loops stop only once every report came,
    // and before that loop is gone.
    EXPECT_TRUE(marlevo::testing::runUntil(lb.io, [&] { return lb.server->connections() == 0; }))
        << "a connection's end never reached the server";
    g1.reset();
    g2.reset();
    w1.stop();
    w2.stop();
    t1.join();
    t2.join();
  }
}

// A connection's own socket is connected to its client's address and
// port, so the kernel gives it whatever comes from there: a client that
// vanished and a new one on the same port must still reach the server.
TEST(Endpoint, ANewClientOnAVanishedOnesPortGetsThrough) {
  ServerOptions so;
  so.transport = quickConfig();
  Loopback lb(so);
  lb.serveEach(echoAll);
  AddrPort port = kLoopback;
  std::shared_ptr<UdpSocket> first;
  DialOptions o = options();
  o.socketFactory = [&](asio::any_io_executor ex, bool) -> Result<std::shared_ptr<UdpSocket>> {
    auto s = UdpSocket::open(ex, port, true);
    if (s && !first) first = *s;
    return s;
  };
  auto a = runCo(lb.io, dial(Context::background(), lb.address(), clientTls(lb.cert), o));
  ASSERT_TRUE(a && *a) << (a ? a->error().text() : "timeout");
  auto st = runCo(lb.io, pingStream(**a, "first"), 5s);
  ASSERT_TRUE(st && *st) << (st ? st->error().text() : "timeout");
  EXPECT_EQ(lb.server->stats().ownSockets, 1u);
  // Gone without a word: the server's connection lives on until its idle
  // timeout, still connected to that port.
  port = first->local().addrPort();
  first->close();
  a->value().reset();
  auto b = runCo(lb.io, dial(Context::background(), lb.address(), clientTls(lb.cert), o), 4s);
  ASSERT_TRUE(b && *b) << (b ? b->error().text() : "timeout");
  st = runCo(lb.io, pingStream(**b, "second"), 5s);
  ASSERT_TRUE(st && *st) << (st ? st->error().text() : "timeout");
  EXPECT_EQ(lb.server->connections(), 2u);
}

// A connection's own socket is connected, so the kernel reports the ICMP
// errors that come back from its client's host: they must end nothing.
TEST(Endpoint, PortUnreachableFromAGoneClientEndsNothing) {
  Loopback lb(ServerOptions{.transport = quickConfig()});
  Conn serverConn;
  asio::co_spawn(
      lb.io,
      [&]() -> asio::awaitable<void> {
        auto c = co_await lb.server->accept(Context::background());
        if (c) serverConn = *c;
      },
      asio::detached);
  std::shared_ptr<UdpSocket> clientSocket;
  DialOptions o = options();
  o.socketFactory = [&](asio::any_io_executor ex, bool v6) {
    auto s = systemSocket(ex, v6);
    if (s) clientSocket = *s;
    return s;
  };
  auto c = runCo(lb.io, dial(Context::background(), lb.address(), clientTls(lb.cert), o));
  ASSERT_TRUE(c && *c) << (c ? c->error().text() : "timeout");
  ASSERT_TRUE(marlevo::testing::runUntil(lb.io, [&] { return serverConn != nullptr; }));
  ASSERT_TRUE(serverConn->ownsSocket());
  clientSocket->close();
  // A small packet, then a full one, which cannot join it in one
  // segmented send: the second send comes right after the loopback's ICMP
  // answer to the first, before the reader has taken the error.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(serverConn->sendDatagram(Bytes(100, 0x11)));
    ASSERT_TRUE(serverConn->sendDatagram(Bytes(serverConn->maxDatagramSize(), 0x22)));
    marlevo::testing::runUntil(lb.io, [] { return false; }, 50ms);
  }
  EXPECT_FALSE(serverConn->closed()) << serverConn->context().cause().text();
  EXPECT_EQ(serverConn->datagramStats().sent, 8u);
}

// The port is shared with the connections' own sockets only: a second
// server on it is refused, as it was before the sharing.
TEST(Endpoint, AServerPortIsNotSharedWithAnotherServer) {
  asio::io_context io;
  auto first = UdpSocket::open(io.get_executor(), kLoopback);
  ASSERT_TRUE(first) << first.error().text();
  AddrPort at = (*first)->local().addrPort();
  for (bool client : {false, true}) {
    auto second = UdpSocket::open(io.get_executor(), at, client);
    ASSERT_FALSE(second) << "client " << client;
    EXPECT_EQ(second.error().text(), "bind: Address already in use") << "client " << client;
  }
  quic::SockAddr peer = quic::SockAddr::of({IPAddr::v4(127, 0, 0, 1), 9});
  auto own = (*first)->connectTo(io.get_executor(), peer);
  ASSERT_TRUE(own) << own.error().text();
  EXPECT_EQ((*own)->local().addrPort(), at);
}

}  // namespace
}  // namespace marlevo::quic::testing
