// HTTP/3 over loopback QUIC: requests through the handler interface,
// extended CONNECT with capsules and HTTP datagrams, SETTINGS seen by both
// ends, and a raw byte-level peer for the control stream.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/async.hpp"
#include "http/h3/client.hpp"
#include "http/h3/server.hpp"

namespace marlevo::http::h3 {
namespace {

using namespace std::chrono_literals;
using marlevo::testing::runCo;

struct Pki {
  tls::CertifiedKey cert;
  Pki() {
    auto now = std::chrono::system_clock::now();
    cert = *tls::makeCertificate({"127.0.0.1", now - 5min, now + 24h});
  }
  tls::ServerContext server() const {
    auto cfg = tls::ServerConfig::make({{cert}});
    std::shared_ptr<const tls::ServerConfig> c = *cfg;
    return *tls::ServerContext::make([c] { return c; }, {"h3"});
  }
  tls::ClientContext client() const {
    return *tls::ClientContext::make({tls::Roots::fromCertificates(cert.chain), {"h3"}});
  }
};

quic::TransportConfig transport() {
  quic::TransportConfig t;
  t.keepAlive = 0ms;
  return t;
}

// An HTTP/3 server on 127.0.0.1 with `handler`, served on the test's loop.
struct H3Server {
  asio::io_context& io;
  std::shared_ptr<Server> server;
  AddrPort address;
  H3Server(asio::io_context& io, const Pki& pki, HandlerPtr handler, ServerOptions options = {}) : io(io) {
    options.transport = transport();
    server = Server::make(std::move(handler), pki.server(), std::move(options));
    auto sock = quic::UdpSocket::open(io.get_executor(), AddrPort(IPAddr::v4(127, 0, 0, 1), 0));
    address = (*sock)->local().addrPort();
    asio::co_spawn(io, server->serve(Context::background(), *sock), asio::detached);
  }
  ~H3Server() {
    server->close();
    io.restart();
    io.run_for(50ms);
  }
};

std::shared_ptr<ClientConnection> connect(asio::io_context& io, const Pki& pki, AddrPort to) {
  ClientOptions o;
  o.quic.transport = transport();
  auto c = runCo(io, ClientConnection::connect(Context::background(), to, pki.client(), o));
  if (!c || !*c) {
    ADD_FAILURE() << (c ? c->error().text() : "timeout");
    return nullptr;
  }
  return **c;
}

asio::awaitable<Result<std::string>> readAll(std::shared_ptr<Body> body) {
  std::string out;
  std::uint8_t buf[4096];
  for (;;) {
    auto n = co_await body->read(buf);
    if (!n) {
      if (is(n.error(), marlevo::errs::eof())) co_return out;
      co_return fail(n.error());
    }
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

TEST(H3, GetThroughTheHandlerInterface) {
  asio::io_context io;
  Pki pki;
  Request seen;
  H3Server srv(io, pki, handlerFunc([&](http::ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    seen.method = r.method;
    seen.target = r.target;
    seen.authority = r.authority;
    seen.version = r.version;
    seen.headers = r.headers;
    seen.connection = r.connection;
    w.header().set("Content-Type", "text/plain");
    w.writeHeader(200);
    std::string big(100'000, 'x');
    co_await w.write(asBytes("hello "));
    co_await w.write(asBytes(big));
  }));
  auto c = connect(io, pki, srv.address);
  ASSERT_TRUE(c);
  auto r = runCo(io, [&]() -> asio::awaitable<Result<std::pair<ClientResponse, std::string>>> {
    ClientRequest req;
    req.authority = "127.0.0.1";
    req.path = "/?q=1";
    req.headers.add("X-Test", "one");
    auto ex = co_await c->start(Context::background(), req);
    if (!ex) co_return fail(ex.error());
    auto resp = co_await (*ex)->response();
    if (!resp) co_return fail(resp.error());
    auto body = co_await readAll(resp->body);
    if (!body) co_return fail(body.error());
    co_return std::pair{*resp, *body};
  }());
  ASSERT_TRUE(r && *r) << (r ? r->error().text() : "timeout");
  EXPECT_EQ((*r)->first.status, 200);
  EXPECT_EQ((*r)->first.headers.value("content-type"), "text/plain");
  EXPECT_EQ((*r)->second.size(), 6u + 100'000);
  EXPECT_EQ((*r)->second.substr(0, 6), "hello ");
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/?q=1");
  EXPECT_EQ(seen.authority, "127.0.0.1");
  EXPECT_EQ(seen.version, Version::http3);
  EXPECT_EQ(seen.headers.value("x-test"), "one");
  ASSERT_TRUE(seen.connection && seen.connection->tls);
  EXPECT_EQ(seen.connection->tls->alpn, "h3");
  EXPECT_TRUE(seen.connection->exportKeyingMaterial("EXPORTER-test", 12));
  c->close();
}

TEST(H3, ExtendedConnectWithCapsulesDatagramsAndSettings) {
  asio::io_context io;
  Pki pki;
  struct Seen {
    std::string method, protocol, target, capsuleProtocol, auth;
    std::optional<Settings> settings;
    std::string capsules;
  } seen;
  H3Server srv(io, pki, handlerFunc([&](http::ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    auto* h3w = dynamic_cast<h3::ResponseWriter*>(&w);
    if (!h3w) co_return;
    seen.method = r.method;
    seen.protocol = h3w->protocol();
    seen.target = r.target;
    seen.capsuleProtocol = r.headers.value("capsule-protocol");
    seen.auth = r.headers.value("authorization");
    auto st = co_await h3w->waitPeerSettings(r.context.withTimeout(2s));
    if (st) seen.settings = *st;
    w.header().set("Capsule-Protocol", "?1");
    w.writeHeader(200);
    co_await w.flush();
    // A capsule out, then echo the client's bytes and datagrams until it ends.
    Bytes cap;
    appendCapsule(cap, 1, asBytes("assign"));
    co_await w.write(cap);
    // The echo task uses the writer, so the handler outlives it.
    Context echoCtx = r.context.child();
    auto echoDone = std::make_shared<bool>(false);
    // No co_await in the spawning expression (g++ 12: see core/coro.hpp).
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [h3w, echoCtx, echoDone]() -> asio::awaitable<void> {
          Bytes d;
          while (co_await h3w->receiveDatagram(echoCtx, d)) (void)h3w->sendDatagram(d);
          *echoDone = true;
        },
        asio::detached);
    std::uint8_t buf[1024];
    for (;;) {
      auto n = co_await r.body->read(buf);
      if (!n) break;
      seen.capsules.append(reinterpret_cast<char*>(buf), *n);
    }
    echoCtx.cancel();
    while (!*echoDone) (void)co_await sleepFor(Context::background(), 1ms);
  }));
  auto c = connect(io, pki, srv.address);
  ASSERT_TRUE(c);
  auto settings = runCo(io, c->waitPeerSettings(Context::background()));
  ASSERT_TRUE(settings && *settings);
  EXPECT_TRUE((*settings)->h3Datagram());
  EXPECT_TRUE((*settings)->extendedConnect());
  EXPECT_EQ((*settings)->get(kSettingMaxFieldSection), 16384u);

  auto r = runCo(io, [&]() -> asio::awaitable<Status> {
    ClientRequest req;
    req.method = "CONNECT";
    req.protocol = "connect-ip";
    req.authority = "127.0.0.1";
    req.path = "/.well-known/masque/ip/*/*/";
    req.headers.add("Capsule-Protocol", "?1");
    req.headers.add("Authorization", "Bearer t");
    auto ex = co_await c->start(Context::background(), req);
    if (!ex) co_return fail(ex.error());
    auto resp = co_await (*ex)->response();
    if (!resp) co_return fail(resp.error());
    if (resp->status != 200 || resp->headers.value("capsule-protocol") != "?1") co_return fail("bad response");
    // The server's capsule arrives on the stream.
    Bytes got;
    std::uint8_t buf[64];
    while (got.size() < 8) {
      auto n = co_await resp->body->read(buf);
      if (!n) co_return fail(n.error());
      got.insert(got.end(), buf, buf + *n);
    }
    auto hdr = readCapsuleHeader(got);
    if (!hdr || hdr->type != 1 || hdr->length != 6) co_return fail("bad capsule");
    // Datagrams of several sizes come back on the same stream.
    if ((*ex)->maxDatagramSize() < 1281) co_return fail("datagram room too small");
    Bytes d(1281, 0x5a), back;
    for (std::size_t size : {1u, 100u, 1281u}) {
      d.assign(size, static_cast<std::uint8_t>(size));
      std::span<const std::uint8_t> ctxId = asBytes(std::string_view("\0", 1));
      std::span<const std::uint8_t> parts[] = {ctxId, d};
      if (auto s = (*ex)->sendDatagram(std::span(parts, size == 1281 ? 1 : 2)); !s) co_return s;
      if (auto s = co_await (*ex)->receiveDatagram(Context::background().withTimeout(2s), back); !s) co_return s;
    }
    Bytes too((*ex)->maxDatagramSize() + 1, 1);
    if (auto s = (*ex)->sendDatagram(too); s || !is(s.error(), quic::errs::datagramTooLarge())) {
      co_return fail("oversized datagram not refused");
    }
    Bytes mine;
    appendCapsule(mine, 2, asBytes("request"));
    appendCapsule(mine, 77, Bytes(100, 1));
    if (auto w = co_await (*ex)->write(mine); !w) co_return fail(w.error());
    (*ex)->closeRequest();
    co_return Status{};
  }());
  ASSERT_TRUE(r && *r) << (r ? r->error().text() : "timeout");
  marlevo::testing::runUntil(io, [&] { return seen.capsules.size() >= 9 + 104; });
  EXPECT_EQ(seen.method, "CONNECT");
  EXPECT_EQ(seen.protocol, "connect-ip");
  EXPECT_EQ(seen.target, "/.well-known/masque/ip/*/*/");
  EXPECT_EQ(seen.capsuleProtocol, "?1");
  EXPECT_EQ(seen.auth, "Bearer t");
  ASSERT_TRUE(seen.settings);
  EXPECT_TRUE(seen.settings->h3Datagram());
  EXPECT_EQ(seen.capsules.size(), 9u + 104);
  c->close();
}

TEST(H3, HeaderSectionsOverTheLimit) {
  asio::io_context io;
  Pki pki;
  int calls = 0;
  H3Server srv(io, pki, handlerFunc([&](http::ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    ++calls;
    if (r.path == "/big") w.header().set("X-Big", std::string(17'000, 'b'));
    w.writeHeader(204);
    co_return;
  }));
  auto c = connect(io, pki, srv.address);
  ASSERT_TRUE(c);
  auto status = [&](std::string path, std::size_t headerSize) {
    return runCo(io, [&]() -> asio::awaitable<Result<int>> {
      ClientRequest req;
      req.authority = "127.0.0.1";
      req.path = path;
      if (headerSize) req.headers.add("X-Fill", std::string(headerSize, 'f'));
      auto ex = co_await c->start(Context::background(), req);
      if (!ex) co_return fail(ex.error());
      auto resp = co_await (*ex)->response();
      if (!resp) co_return fail(resp.error());
      co_return resp->status;
    }());
  };
  auto ok = status("/", 10'000);
  ASSERT_TRUE(ok && *ok) << (ok ? ok->error().text() : "timeout");
  EXPECT_EQ(**ok, 204);
  auto tooBig = status("/", 17'000);
  ASSERT_TRUE(tooBig && *tooBig) << (tooBig ? tooBig->error().text() : "timeout");
  EXPECT_EQ(**tooBig, 431);
  EXPECT_EQ(calls, 1);
  auto bigResponse = status("/big", 0);
  ASSERT_TRUE(bigResponse);
  ASSERT_FALSE(*bigResponse);
  EXPECT_EQ(bigResponse->error(), http::errs::headersTooLarge());
  c->close();
}

TEST(H3, DeadlinesAndFailingHandlersEndOnlyTheirStream) {
  asio::io_context io;
  Pki pki;
  Error readError;
  H3Server srv(io, pki, handlerFunc([&](http::ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    if (r.path == "/throw") throw std::runtime_error("boom");
    if (r.path == "/reset") {
      w.writeHeader(200);
      co_await w.flush();
      dynamic_cast<h3::ResponseWriter&>(w).reset(kH3RequestCancelled);
      co_return;
    }
    if (r.path == "/slow") {
      // The client never sends its body: the read deadline ends the request.
      (void)w.setReadDeadline(std::chrono::steady_clock::now() + 100ms);
      std::uint8_t b[16];
      auto n = co_await r.body->read(b);
      readError = n ? Error{} : n.error();
      co_return;
    }
    co_await w.write(asBytes("fine"));
  }));
  auto c = connect(io, pki, srv.address);
  ASSERT_TRUE(c);
  auto get = [&](std::string path, bool body) {
    return runCo(io, [&]() -> asio::awaitable<Result<std::string>> {
      ClientRequest req;
      req.authority = "127.0.0.1";
      req.path = path;
      req.method = body ? "POST" : "GET";
      req.hasBody = body;
      auto ex = co_await c->start(Context::background(), req);
      if (!ex) co_return fail(ex.error());
      auto resp = co_await (*ex)->response();
      if (!resp) co_return fail(resp.error());
      co_return co_await readAll(resp->body);
    }());
  };
  auto thrown = get("/throw", false);
  ASSERT_TRUE(thrown);
  EXPECT_FALSE(*thrown);
  auto slow = get("/slow", true);
  ASSERT_TRUE(slow);
  EXPECT_FALSE(*slow);
  EXPECT_EQ(readError, http::errs::deadline());
  auto reset = get("/reset", true);
  ASSERT_TRUE(reset);
  ASSERT_FALSE(*reset);
  EXPECT_EQ(reset->error(), http::errs::streamClosed());
  // More requests than the four streams the server allows at once.
  for (int i = 0; i < 10; ++i) {
    auto ok = get("/", false);
    ASSERT_TRUE(ok && *ok) << (ok ? ok->error().text() : "timeout");
    EXPECT_EQ(**ok, "fine");
  }
  EXPECT_FALSE(c->closed());
  c->close();
}

TEST(H3, StreamsAndDatagramsFromAnotherThread) {
  asio::io_context io;
  Pki pki;
  H3Server srv(io, pki, handlerFunc([](http::ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    auto* h3w = dynamic_cast<h3::ResponseWriter*>(&w);
    w.writeHeader(200);
    co_await w.flush();
    // Echo one datagram, then the body.
    Bytes d;
    Context wait = r.context.withTimeout(2s);
    Status got = co_await h3w->receiveDatagram(wait, d);
    if (got) (void)h3w->sendDatagram(d);
    std::uint8_t buf[256];
    for (;;) {
      auto n = co_await r.body->read(buf);
      if (!n) break;
      co_await w.write(std::span(buf, *n));
    }
  }));
  auto c = connect(io, pki, srv.address);
  ASSERT_TRUE(c);
  auto ex = runCo(io, c->start(Context::background(), ClientRequest{"CONNECT", "https", "127.0.0.1", "/x", "test",
                                                                    {}, true}));
  ASSERT_TRUE(ex && *ex);
  std::shared_ptr<ClientExchange> exchange = **ex;

  // The exchange is used only from the worker's own loop.
  asio::io_context worker;
  std::atomic<bool> finished{false};
  Status outcome;
  asio::co_spawn(
      worker,
      [&]() -> asio::awaitable<void> {
        auto run = [&]() -> asio::awaitable<Status> {
          auto resp = co_await exchange->response();
          if (!resp) co_return fail(resp.error());
          if (auto s = exchange->sendDatagram(asBytes("ping")); !s) co_return s;
          Bytes back;
          if (auto s = co_await exchange->receiveDatagram(Context::background().withTimeout(2s), back); !s) co_return s;
          if (back != Bytes{'p', 'i', 'n', 'g'}) co_return fail("datagram changed");
          if (auto w = co_await exchange->write(asBytes("echo me")); !w) co_return fail(w.error());
          exchange->closeRequest();
          auto body = co_await readAll(resp->body);
          if (!body) co_return fail(body.error());
          if (*body != "echo me") co_return fail("body changed: " + *body);
          co_return Status{};
        };
        outcome = co_await run();
        finished = true;
      },
      asio::detached);
  std::thread th([&] { worker.run(); });
  marlevo::testing::runUntil(io, [&] { return finished.load(); });
  th.join();
  ASSERT_TRUE(finished);
  EXPECT_TRUE(outcome) << outcome.error().text();
  exchange.reset();
  c->close();
}

// A raw HTTP/3 peer on the QUIC layer: it writes control streams byte by
// byte as a test wants and reads the server's.
struct RawPeer {
  std::shared_ptr<quic::Connection> conn;

  static std::shared_ptr<quic::Connection> dial(asio::io_context& io, const Pki& pki, AddrPort to) {
    quic::DialOptions o;
    o.transport = transport();
    auto c = runCo(io, quic::dial(Context::background(), to, pki.client(), o));
    if (!c || !*c) return nullptr;
    return **c;
  }
  // The SETTINGS the server sends on its control stream.
  static asio::awaitable<Result<Settings>> serverSettings(std::shared_ptr<quic::Connection> c) {
    Context ctx = c->context().withTimeout(2s);
    for (;;) {
      auto st = co_await c->acceptStream(ctx);
      if (!st) co_return fail(st.error());
      if (((*st)->id() & 2) == 0) continue;
      Bytes head;
      std::uint8_t b[256];
      while (head.empty() || !readVarint(head)) {
        auto n = co_await (*st)->read(ctx, b);
        if (!n) co_return fail(n.error());
        head.insert(head.end(), b, b + *n);
      }
      auto type = readVarint(head);
      if (type->first != kStreamControl) continue;
      ControlStreamReader reader;
      auto state = reader.feed(std::span(head).subspan(type->second));
      while (state == ControlStreamReader::State::reading) {
        auto n = co_await (*st)->read(ctx, b);
        if (!n) co_return fail(n.error());
        state = reader.feed({b, *n});
      }
      if (state == ControlStreamReader::State::failed) co_return fail(reader.error());
      co_return reader.settings();
    }
  }
};

// Writes a control stream of `bytes` (after its type) from the raw peer.
asio::awaitable<Status> sendControl(std::shared_ptr<quic::Connection> c, Bytes bytes) {
  Context ctx = c->context();
  auto st = co_await c->openStream(ctx, false);
  if (!st) co_return fail(st.error());
  Bytes all;
  appendVarint(all, kStreamControl);
  all.insert(all.end(), bytes.begin(), bytes.end());
  co_return co_await (*st)->write(ctx, all);
}

Bytes settingsFrame(std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> entries) {
  Bytes payload;
  for (auto [k, v] : entries) {
    appendVarint(payload, k);
    appendVarint(payload, v);
  }
  Bytes f;
  appendVarint(f, kFrameSettings);
  appendVarint(f, payload.size());
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

TEST(H3, RawPeerSeesPatchedSettingsAndIsSeenAsItSends) {
  asio::io_context io;
  Pki pki;
  std::vector<std::optional<Settings>> seenByHandler;
  bool datagramRefused = false;
  H3Server srv(io, pki, handlerFunc([&](http::ResponseWriter& w, Request&) -> asio::awaitable<void> {
    auto* h3w = dynamic_cast<h3::ResponseWriter*>(&w);
    seenByHandler.push_back(h3w->peerSettings());
    auto s = h3w->sendDatagram(asBytes("x"));
    datagramRefused = !s && s.error() == errs::datagramsDisabled();
    co_return;
  }));

  // The server's own SETTINGS, parsed from raw bytes: nghttp3's plus ours.
  auto raw = RawPeer::dial(io, pki, srv.address);
  ASSERT_TRUE(raw);
  auto s = runCo(io, RawPeer::serverSettings(raw));
  ASSERT_TRUE(s && *s) << (s ? s->error().text() : "timeout");
  EXPECT_EQ((*s)->get(kSettingH3Datagram), 1u);
  EXPECT_EQ((*s)->get(kSettingEnableConnect), 1u);
  EXPECT_EQ((*s)->get(kSettingMaxFieldSection), 16384u);
  int datagramEntries = 0;
  for (auto& [k, v] : (*s)->entries) datagramEntries += k == kSettingH3Datagram;
  EXPECT_EQ(datagramEntries, 1);

  // A peer whose SETTINGS omit H3_DATAGRAM, delivered a byte at a time,
  // then a GET in a HEADERS frame encoded with QPACK's static table.
  auto st = runCo(io, [&]() -> asio::awaitable<Status> {
    Context ctx = raw->context();
    auto ctl = co_await raw->openStream(ctx, false);
    if (!ctl) co_return fail(ctl.error());
    Bytes all;
    appendVarint(all, kStreamControl);
    Bytes f = settingsFrame({{kSettingMaxFieldSection, 1000}});
    all.insert(all.end(), f.begin(), f.end());
    for (std::uint8_t b : all) {
      if (auto w = co_await (*ctl)->write(ctx, std::span(&b, 1)); !w) co_return w;
      (void)co_await sleepFor(ctx, 2ms);
    }
    // Required insert count 0, base 0; :method GET (17), :scheme https (23),
    // :path / (1), :authority (0) with a literal value.
    Bytes fields = {0x00, 0x00, 0xd1, 0xd7, 0xc1, 0x50, 9};
    for (char ch : std::string_view("127.0.0.1")) fields.push_back(static_cast<std::uint8_t>(ch));
    Bytes headers;
    appendVarint(headers, 0x01);
    appendVarint(headers, fields.size());
    headers.insert(headers.end(), fields.begin(), fields.end());
    auto req = co_await raw->openStream(ctx);
    if (!req) co_return fail(req.error());
    if (auto w = co_await (*req)->write(ctx, headers); !w) co_return w;
    co_return (*req)->finish();
  }());
  ASSERT_TRUE(st && *st) << (st ? st->error().text() : "timeout");
  ASSERT_TRUE(marlevo::testing::runUntil(io, [&] { return !seenByHandler.empty(); }));
  ASSERT_TRUE(seenByHandler[0]);
  EXPECT_FALSE(seenByHandler[0]->h3Datagram());
  EXPECT_EQ(seenByHandler[0]->get(kSettingMaxFieldSection), 1000u);
  EXPECT_TRUE(datagramRefused);
  raw->close(0);
}

TEST(H3, MalformedPeerSettingsCloseTheConnection) {
  struct Case {
    const char* what;
    Bytes control;
    std::uint64_t code;
  };
  Bytes data;
  appendVarint(data, 0x00);  // DATA frame first
  appendVarint(data, 1);
  data.push_back(0);
  const Case cases[] = {
      {"H3_DATAGRAM=2", settingsFrame({{kSettingH3Datagram, 2}}), kH3SettingsError},
      {"duplicate", settingsFrame({{6, 1}, {6, 2}}), kH3SettingsError},
      {"no SETTINGS first", data, kH3MissingSettings},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    Pki pki;
    H3Server srv(io, pki, handlerFunc([](http::ResponseWriter&, Request&) -> asio::awaitable<void> { co_return; }));
    auto raw = RawPeer::dial(io, pki, srv.address);
    ASSERT_TRUE(raw);
    auto st = runCo(io, sendControl(raw, c.control));
    ASSERT_TRUE(st && *st);
    ASSERT_TRUE(marlevo::testing::runUntil(io, [&] { return raw->closed(); }));
    const auto* te = as<quic::TransportError>(raw->context().cause());
    ASSERT_NE(te, nullptr) << raw->context().cause().text();
    EXPECT_TRUE(te->application);
    EXPECT_TRUE(te->remote);
    EXPECT_EQ(te->code, c.code);
  }
}

}  // namespace
}  // namespace marlevo::http::h3
