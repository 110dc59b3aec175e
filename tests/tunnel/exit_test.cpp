// The carrier end to end: our client dials the exit handler over real TLS 1.3
// and HTTP/2 on loopback.
#include <future>

#include <boost/asio/executor_work_guard.hpp>

#include "tls/ech.hpp"

#include "exit_fixture.hpp"

namespace marlevo::tunnel::testing {
namespace {

constexpr int kPackets = 10000;

// Sends `count` packets of `seq` and reads `count` packets that must equal
// `expect`, at the same time; returns the first fault.
asio::awaitable<std::string> exchange(carrier::EndpointPtr s, std::uint32_t sendSeed, std::uint32_t expectSeed, int count) {
  auto ex = co_await asio::this_coro::executor;
  auto sent = std::make_shared<std::promise<std::string>>();
  auto sentDone = sent->get_future();
  asio::co_spawn(
      ex,
      [s, sendSeed, count, sent]() -> asio::awaitable<void> {
        PacketSequence seq(sendSeed);
        for (int i = 0; i < count; ++i) {
          Bytes p = seq.next();
          if (auto w = co_await s->WritePacket(p); !w) {
            sent->set_value("write " + std::to_string(i) + ": " + w.error().text());
            co_return;
          }
        }
        sent->set_value("");
      },
      asio::detached);
  PacketSequence want(expectSeed);
  std::string fault;
  for (int i = 0; i < count && fault.empty(); ++i) {
    auto p = co_await s->ReadPacket();
    if (!p) fault = "read " + std::to_string(i) + ": " + p.error().text();
    else if (bytesOf(*p) != want.next()) fault = "packet " + std::to_string(i) + " differs";
  }
  while (sentDone.wait_for(0s) != std::future_status::ready) co_await sleepFor(Context::background(), 1ms);
  std::string w = sentDone.get();
  co_return fault.empty() ? w : fault;
}

// A close drops what the client's send buffer still holds, so the client
// closes only once the exit has read everything (its loop keeps sending
// meanwhile).
asio::awaitable<void> untilExitRead(std::future<std::string>& exitSide) {
  auto limit = std::chrono::steady_clock::now() + 60s;
  while (exitSide.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < limit) {
    co_await sleepFor(Context::background(), 1ms);
  }
}

TEST(Carrier, LeasedLoopbackCarriesTenThousandPacketsEachWay) {
  std::promise<std::string> exitSide;
  std::atomic<bool> sawAssignment{false};
  Exit exit(
      [&](Context ctx, std::string peer, carrier::EndpointPtr s) -> asio::awaitable<Status> {
        sawAssignment = carrier::SessionAssignment(ctx).has_value() && peer == "peer-1";
        exitSide.set_value(co_await exchange(s, 2, 1, kPackets));
        // Hold on until the client has read everything.
        co_await s->ReadPacket();
        co_return Status{};
      },
      true);
  asio::io_context io;
  carrier::AddressLease lease;
  std::string clientSide = "not run";
  auto f = exitSide.get_future();
  bool ok = runCo(
      io,
      [&]() -> asio::awaitable<void> {
        auto s = co_await dialExit(exit.origin(), &lease);
        if (!s) {
          clientSide = s.error().text();
          co_return;
        }
        clientSide = co_await exchange(*s, 1, 2, kPackets);
        co_await untilExitRead(f);
        (*s)->Close();
      }(),
      60s);
  ASSERT_TRUE(ok);
  EXPECT_EQ(clientSide, "");
  ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(f.get(), "");
  EXPECT_TRUE(sawAssignment);
  EXPECT_EQ(lease.address, IPAddr::v4(10, 77, 0, 9));
  EXPECT_EQ(lease.gateway, IPAddr::v4(10, 77, 0, 1));
  EXPECT_EQ(exit.admitter->lastAuth(), std::vector<std::string>{"Bearer " + kToken});
  // The client's loop carries out the close.
  marlevo::testing::runUntil(io, [&] { return exit.admitter->releases >= 1; });
  EXPECT_EQ(exit.admitter->releases, 1);
  EXPECT_TRUE(exit.reports().empty());
}

// Each refusal of the registry: what the exit answers, what it reports, and
// what the client makes of it.
TEST(Carrier, EveryAdmissionRefusal) {
  std::atomic<int> sessions{0};
  Exit exit(
      [&](Context, std::string, carrier::EndpointPtr) -> asio::awaitable<Status> {
        ++sessions;
        co_return Status{};
      },
      false);
  struct Case {
    Error err;
    std::string reason;
    int status;
    std::string cacheControl, body, dialError;
  };
  const Case cases[] = {
      {carrier::errs::keySessionLimit(), "key_session_limit", 429, "no-store", "",
       "exit temporarily unavailable (HTTP 429)"},
      {wrap(carrier::errs::keySessionLimit(), "key abc"), "key_session_limit", 429, "no-store", "",
       "exit temporarily unavailable (HTTP 429)"},
      {carrier::errs::addressStateUnavailable(), "address_state_unavailable", 503, "", "",
       "exit temporarily unavailable (HTTP 503)"},
      {carrier::errs::addressPoolExhausted(), "address_pool_full", 503, "no-store", "session addresses unavailable\n",
       "exit temporarily unavailable (HTTP 503)"},
      {carrier::errs::peerBusy(), "peer_busy", 409, "no-store", "session already active\n",
       "exit temporarily unavailable (HTTP 409)"},
      {carrier::errs::credentialExpired(), "credential_expired", 404, "", "404 page not found\n",
       "session policy rejected: admission denied (HTTP 404)"},
      {carrier::errs::credentialRevoked(), "credentials_rejected", 404, "", "404 page not found\n",
       "session policy rejected: admission denied (HTTP 404)"},
      {carrier::errs::credentialRejected(), "credentials_rejected", 404, "", "404 page not found\n",
       "session policy rejected: admission denied (HTTP 404)"},
      {Error::make("something else"), "credentials_rejected", 404, "", "404 page not found\n",
       "session policy rejected: admission denied (HTTP 404)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason + " " + c.err.text());
    exit.admitter->refuse = c.err;
    exit.clearReports();
    asio::io_context io;
    auto raw = runCo(io, rawPost(exit.port()));
    ASSERT_TRUE(raw);
    ASSERT_FALSE(raw->err) << raw->err.text();
    EXPECT_EQ(raw->status, c.status);
    EXPECT_EQ(raw->headers.value("cache-control"), c.cacheControl);
    EXPECT_EQ(raw->body, c.body);
    if (!c.body.empty()) {
      EXPECT_EQ(raw->headers.value("content-type"), "text/plain; charset=utf-8");
    }
    auto dialed = runCo(io, dialExit(exit.origin(), nullptr));
    ASSERT_TRUE(dialed && !*dialed);
    EXPECT_EQ(dialed->error().text(), c.dialError);
    EXPECT_EQ(exit.reports(), (std::vector<std::string>{c.reason, c.reason}));
  }
  EXPECT_EQ(sessions, 0);
  EXPECT_EQ(exit.admitter->releases, 0);
}

// Requests that are not tunnels go to the public site, reported or not.
TEST(Carrier, RequestShapesAndTheFallback) {
  for (bool dynamic : {false, true}) {
    SCOPED_TRACE(dynamic ? "leasing exit" : "static exit");
    std::atomic<int> sessions{0};
    Exit exit(
        [&](Context, std::string, carrier::EndpointPtr) -> asio::awaitable<Status> {
          ++sessions;
          co_return Status{};
        },
        dynamic);
    struct Case {
      std::string name;
      std::function<void(http::ClientRequest&)> shape;
      int status;
      std::vector<std::string> reports;
    };
    std::string wrongVersion = dynamic ? "no version header" : "a version header";
    const Case cases[] = {
        {"GET /", [](http::ClientRequest& r) { r.method = "GET"; r.path = "/"; r.hasBody = false; }, 200, {}},
        {"GET /v1/stream", [](http::ClientRequest& r) { r.method = "GET"; r.hasBody = false; }, 404, {}},
        {"a query", [](http::ClientRequest& r) { r.path = "/v1/stream?x=1"; }, 404, {}},
        {"a bare question mark", [](http::ClientRequest& r) { r.path = "/v1/stream?"; }, 404, {}},
        {"text content", [](http::ClientRequest& r) { r.headers.set("Content-Type", "text/plain"); }, 404,
         {"request_profile"}},
        {"no content type", [](http::ClientRequest& r) { r.headers.remove("Content-Type"); }, 404,
         {"request_profile"}},
        {wrongVersion,
         [dynamic](http::ClientRequest& r) {
           if (!dynamic) r.headers.add("X-Marlevo-Version", "2");
         },
         404,
         {"protocol_version"}},
        {"two credentials",
         [dynamic](http::ClientRequest& r) {
           r.headers.add("Authorization", "Bearer " + kToken);
           if (dynamic) r.headers.add("X-Marlevo-Version", "2");
         },
         404,
         {"credentials_rejected"}},
        {"no credentials",
         [dynamic](http::ClientRequest& r) {
           r.headers.remove("Authorization");
           if (dynamic) r.headers.add("X-Marlevo-Version", "2");
         },
         404,
         {"credentials_rejected"}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      exit.clearReports();
      asio::io_context io;
      auto raw = runCo(io, rawPost(exit.port(), c.shape));
      // The closed connection's own loops end before io (and their frames) go.
      marlevo::testing::runUntil(io, [] { return false; }, std::chrono::milliseconds(50));
      ASSERT_TRUE(raw);
      EXPECT_EQ(raw->status, c.status);
      EXPECT_EQ(exit.reports(), c.reports);
    }
    // Our own client with the wrong lease mode meets the same fallback.
    exit.clearReports();
    asio::io_context io;
    carrier::AddressLease lease;
    auto dialed = runCo(io, dialExit(exit.origin(), dynamic ? nullptr : &lease));
    ASSERT_TRUE(dialed && !*dialed);
    EXPECT_EQ(dialed->error().text(), "session policy rejected: admission denied (HTTP 404)");
    EXPECT_EQ(exit.reports(), std::vector<std::string>{"protocol_version"});
    EXPECT_EQ(sessions, 0);
    EXPECT_EQ(exit.admitter->admits, 0);
  }
}

// The client's checks of the response, against an HTTPS server that
// answers /v1/stream however the case says.
TEST(Carrier, ClientRefusesWhatIsNotATunnel) {
  struct Case {
    std::string name;
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    bool leased;
    std::string err;
  };
  std::vector<std::pair<std::string, std::string>> octet = {{"Content-Type", "application/octet-stream"}};
  auto leaseWith = [&](std::vector<std::pair<std::string, std::string>> extra) {
    auto h = octet;
    h.emplace_back("X-Marlevo-Version", "2");
    h.insert(h.end(), extra.begin(), extra.end());
    return h;
  };
  const Case cases[] = {
      {"200 with HTML", 200, {{"Content-Type", "text/html; charset=utf-8"}}, false,
       "session policy rejected: incompatible tunnel response (HTTP 200)"},
      {"200 without a content type", 200, {}, false,
       "session policy rejected: incompatible tunnel response (HTTP 200)"},
      {"200 compressed", 200, {{"Content-Type", "application/octet-stream"}, {"Content-Encoding", "gzip"}}, false,
       "session policy rejected: incompatible tunnel response (HTTP 200)"},
      {"403", 403, {}, false, "session policy rejected: admission denied (HTTP 403)"},
      {"502", 502, {}, false, "exit temporarily unavailable (HTTP 502)"},
      {"lease without gateway", 200, leaseWith({{"X-Marlevo-Address", "10.77.0.2"}}), true,
       "session policy rejected: invalid v2 address lease"},
      {"lease with the address twice", 200,
       leaseWith({{"X-Marlevo-Address", "10.77.0.2"},
                  {"X-Marlevo-Address", "10.77.0.3"},
                  {"X-Marlevo-Gateway", "10.77.0.1"}}),
       true, "session policy rejected: invalid v2 address lease"},
      {"lease with one address for both", 200,
       leaseWith({{"X-Marlevo-Address", "10.77.0.2"}, {"X-Marlevo-Gateway", "10.77.0.2"}}), true,
       "session policy rejected: invalid v2 address lease"},
      {"a good lease", 200, leaseWith({{"X-Marlevo-Address", "10.77.0.2"}, {"X-Marlevo-Gateway", "10.77.0.1"}}),
       true, ""},
  };
  const Case* current = nullptr;
  std::mutex mu;
  ServerThread srv(http::handlerFunc([&](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
                     const Case* c;
                     {
                       std::lock_guard lock(mu);
                       c = current;
                     }
                     for (auto& [n, v] : c->headers) w.header().add(n, v);
                     w.writeHeader(c->status);
                     co_await w.flush();
                     co_await waitDone(r.context);
                   }),
                   http::testing::serverTLS());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      current = &c;
    }
    asio::io_context io;
    carrier::AddressLease lease;
    auto s = runCo(io, dialExit(srv.origin(), c.leased ? &lease : nullptr));
    ASSERT_TRUE(s);
    if (c.err.empty()) {
      ASSERT_TRUE(*s) << s->error().text();
      EXPECT_EQ(lease.address, IPAddr::v4(10, 77, 0, 2));
      (**s)->Close();
      continue;
    }
    ASSERT_FALSE(*s);
    EXPECT_EQ(s->error().text(), c.err);
  }
}

TEST(Carrier, ResponseHeadMustComeInTime) {
  ServerThread srv(http::handlerFunc([](http::ResponseWriter&, http::Request& r) -> asio::awaitable<void> {
                     co_await waitDone(r.context);
                   }),
                   http::testing::serverTLS());
  detail::DialLimits limits;
  limits.responseHeader = 300ms;
  asio::io_context io;
  auto start = std::chrono::steady_clock::now();
  auto s = runCo(io, detail::dialWithLease(Context::background(), srv.origin(), kToken, PKI::get().roots, nullptr, {},
                                           nullptr, nullptr, limits));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(s && !*s);
  EXPECT_EQ(s->error().text(), "context deadline exceeded");
  EXPECT_TRUE(is(s->error(), marlevo::errs::deadlineExceeded()));
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  // Everything the dial made is gone: the server's connection ended.
  marlevo::testing::runUntil(io, [&] { return srv.server().activeConnections() == 0; });
  EXPECT_EQ(srv.server().activeConnections(), 0u);
}

TEST(Carrier, RefusesAServerWithoutHTTP2) {
  ServerThread srv(publicSite(), http::testing::serverTLS({"http/1.1"}));
  asio::io_context io;
  auto s = runCo(io, dialExit(srv.origin(), nullptr));
  ASSERT_TRUE(s && !*s);
  EXPECT_EQ(s->error().text(), "session policy rejected: HTTP/2 negotiation required");
}

// The caller's context ending closes the client stream; the exit's session
// then reads the end and the admission is released.
TEST(Carrier, ContextEndClosesBothEnds) {
  std::promise<std::string> exitRead;
  Exit exit([&](Context, std::string, carrier::EndpointPtr s) -> asio::awaitable<Status> {
    auto p = co_await s->ReadPacket();
    exitRead.set_value(p ? "packet" : p.error().text());
    co_return Status{};
  });
  asio::io_context io;
  std::string clientRead;
  runCo(
      io,
      [&]() -> asio::awaitable<void> {
        Context ctx = Context::background().child();
        auto s = co_await dialExit(exit.origin(), nullptr, ctx);
        if (!s) {
          clientRead = s.error().text();
          co_return;
        }
        asio::steady_timer t(io, 100ms);
        t.async_wait([ctx](boost::system::error_code) { ctx.cancel(); });
        auto p = co_await (*s)->ReadPacket();
        clientRead = p ? "packet" : p.error().text();
      }(),
      5s);
  EXPECT_EQ(clientRead, "use of closed network connection");
  auto f = exitRead.get_future();
  marlevo::testing::runUntil(io, [&] { return f.wait_for(0s) == std::future_status::ready; });
  ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
  // The client going away ends the request's context, which closes the
  // exit's stream under its reader.
  EXPECT_EQ(f.get(), "use of closed network connection");
  marlevo::testing::runUntil(io, [&] { return exit.admitter->releases >= 1; });
  EXPECT_EQ(exit.admitter->releases, 1);
}

// The session ending on the exit ends the client's stream with the end of
// the response body, which then sticks.
TEST(Carrier, ExitEndingIsTheClientsStickyEnd) {
  Exit exit([](Context, std::string, carrier::EndpointPtr s) -> asio::awaitable<Status> {
    co_await s->WritePacket(ipv4(64));
    co_return Status{};
  });
  asio::io_context io;
  std::vector<std::string> got;
  runCo(io, [&]() -> asio::awaitable<void> {
    auto s = co_await dialExit(exit.origin(), nullptr);
    if (!s) co_return;
    for (int i = 0; i < 3; ++i) {
      auto p = co_await (*s)->ReadPacket();
      got.push_back(p ? "packet " + std::to_string(p->size()) : p.error().text());
    }
    (*s)->Close();
  }());
  EXPECT_EQ(got, (std::vector<std::string>{"packet 64", "EOF", "EOF"}));
}

// An expired credential cancels the session's context: the stream closes
// under the session function.
TEST(Carrier, SessionContextEndClosesTheStream) {
  std::promise<std::string> exitRead;
  std::shared_ptr<Context> session;
  std::mutex mu;
  Exit exit([&](Context ctx, std::string, carrier::EndpointPtr s) -> asio::awaitable<Status> {
    {
      std::lock_guard lock(mu);
      session = std::make_shared<Context>(ctx);
    }
    auto p = co_await s->ReadPacket();
    exitRead.set_value(p ? "packet" : p.error().text());
    co_return Status{};
  });
  asio::io_context io;
  std::string clientRead;
  runCo(io, [&]() -> asio::awaitable<void> {
    auto s = co_await dialExit(exit.origin(), nullptr);
    if (!s) co_return;
    for (int i = 0; i < 100; ++i) {
      {
        std::lock_guard lock(mu);
        if (session) break;
      }
      co_await sleepFor(Context::background(), 10ms);
    }
    {
      std::lock_guard lock(mu);
      if (session) session->cancel(carrier::errs::credentialExpired());
    }
    auto p = co_await (*s)->ReadPacket();
    clientRead = p ? "packet" : p.error().text();
  }());
  auto f = exitRead.get_future();
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(f.get(), "use of closed network connection");
  EXPECT_EQ(clientRead, "EOF");
}

// Broken frames from a client end that session's reading with the frame
// error; the exit goes on serving.
TEST(Carrier, BadFramesEndTheSessionNotTheServer) {
  std::mutex mu;
  std::vector<std::string> ends;
  Exit exit([&](Context, std::string, carrier::EndpointPtr s) -> asio::awaitable<Status> {
    for (;;) {
      auto p = co_await s->ReadPacket();
      if (!p) {
        std::lock_guard lock(mu);
        ends.push_back(p.error().text());
        co_return Status{};
      }
    }
  });
  Bytes len19 = frame(ipv4(60));
  len19[1] = 19;
  len19.resize(21);
  Bytes lies = frame(ipv4(60));
  lies[5] = 52;
  Bytes cut = frame(ipv4(60));
  cut.resize(40);
  struct Case {
    std::string name;
    Bytes body;
    std::string end;
  };
  const Case cases[] = {
      {"length 19", len19, "invalid IP packet"},
      {"60 bytes framed, 52 in the header", lies, "invalid IP packet"},
      {"cut inside a frame", cut, "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      ends.clear();
    }
    asio::io_context io;
    std::string bodyEnd;
    runCo(io, [&]() -> asio::awaitable<void> {
      Context ctx = Context::background().child();
      auto conn = co_await http::ClientConnection::connect(ctx, "127.0.0.1", std::to_string(exit.port()),
                                                          http::testing::clientOptions());
      if (!conn) co_return;
      http::ClientRequest req;
      req.method = "POST";
      req.path = "/v1/stream";
      req.authority = "127.0.0.1";
      req.headers.add("Authorization", "Bearer " + kToken);
      req.headers.add("Content-Type", "application/octet-stream");
      req.hasBody = true;
      auto ex = co_await (*conn)->start(ctx, req);
      if (!ex) co_return;
      co_await (*ex)->write(c.body);
      (*ex)->closeRequest();
      auto resp = co_await (*ex)->response();
      if (!resp) co_return;
      auto all = co_await http::testing::readAll(resp->body);
      bodyEnd = all ? "end" : all.error().text();
      (*conn)->close();
    }());
    // The closed connection's own loops end before io (and their frames) go.
    marlevo::testing::runUntil(io, [] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(bodyEnd, "end");
    std::lock_guard lock(mu);
    EXPECT_EQ(ends, std::vector<std::string>{c.end});
  }
  asio::io_context io;
  auto s = runCo(io, dialExit(exit.origin(), nullptr));
  ASSERT_TRUE(s && *s);
  (**s)->Close();
}

// A session that hands its stream to tasks on another event loop, as the
// packet router does: both directions still carry every packet in order.
TEST(Carrier, StreamUsedFromAnotherLoop) {
  asio::io_context other;
  auto work = asio::make_work_guard(other);
  std::thread otherThread([&] { other.run(); });
  std::promise<std::string> exitSide;
  Exit exit([&](Context, std::string, carrier::EndpointPtr s) -> asio::awaitable<Status> {
    auto done = std::make_shared<std::promise<std::string>>();
    auto f = done->get_future();
    asio::co_spawn(
        other, [s, done]() -> asio::awaitable<void> { done->set_value(co_await exchange(s, 4, 3, 3000)); },
        asio::detached);
    while (f.wait_for(0s) != std::future_status::ready) co_await sleepFor(Context::background(), 1ms);
    exitSide.set_value(f.get());
    co_await s->ReadPacket();
    co_return Status{};
  });
  asio::io_context io;
  std::string clientSide = "not run";
  auto f = exitSide.get_future();
  runCo(
      io,
      [&]() -> asio::awaitable<void> {
        auto s = co_await dialExit(exit.origin(), nullptr);
        if (!s) {
          clientSide = s.error().text();
          co_return;
        }
        clientSide = co_await exchange(*s, 3, 4, 3000);
        co_await untilExitRead(f);
        (*s)->Close();
      }(),
      60s);
  EXPECT_EQ(clientSide, "");
  ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(f.get(), "");
  work.reset();
  otherThread.join();
}

// ECH, a dial function of the caller's and the connection observer: the
// origin's name is dialled through the function, the handshake accepts ECH,
// and the observer sees it with a working exporter.
TEST(Carrier, EchThroughACustomDial) {
  auto now = std::chrono::system_clock::now();
  auto cert = tls::makeCertificate({"exit.example", now - 5min, now + 24h, nullptr, false});
  auto pub = tls::makeCertificate({"public.example", now - 5min, now + 24h, nullptr, false});
  auto ech = tls::generateEchKey(7, "public.example");
  ASSERT_TRUE(cert && pub && ech);
  tls::ServerConfig::Options so;
  so.certificates = {*cert, *pub};
  so.echKeys.push_back({ech->config, ech->privateKey, true, std::nullopt});
  auto cfg = tls::ServerConfig::make(std::move(so));
  ASSERT_TRUE(cfg) << cfg.error().text();
  auto shared = *cfg;
  auto sctx = tls::ServerContext::make([shared] { return shared; }, {"h2", "http/1.1"});
  ASSERT_TRUE(sctx);
  std::atomic<int> sessions{0};
  auto admitter = std::make_shared<FakeAdmitter>();
  auto h = NewObservedRegistryHandler(
      admitter,
      [&](Context, std::string, carrier::EndpointPtr s) -> asio::awaitable<Status> {
        ++sessions;
        co_await s->WritePacket(ipv4(90));
        co_return Status{};
      },
      nullptr);
  ASSERT_TRUE(h);
  ServerThread srv(*h, *sctx);
  std::vector<std::string> dialled;
  http::DialFunc dial = [&](Context ctx, std::string host, std::string port)
      -> asio::awaitable<Result<asio::ip::tcp::socket>> {
    dialled.push_back(host + ":" + port);
    co_return co_await http::dialTCP(ctx, "127.0.0.1", port, 1s, 0s);
  };
  tls::ConnectionState seen;
  std::string trace;
  auto roots = tls::Roots::fromCertificates(std::vector<tls::Certificate>{cert->leaf(), pub->leaf()});
  asio::io_context io;
  std::string got;
  runCo(io, [&]() -> asio::awaitable<void> {
    auto s = co_await DialWithLease(Context::background(), "https://exit.example:" + std::to_string(srv.port()),
                                    kToken, roots, dial, shared->echConfigList(),
                                    [&](const http::ConnectionInfo& c) {
                                      if (c.tls) seen = *c.tls;
                                      if (auto t = c.exportKeyingMaterial("EXPORTER-Marlevo-Diagnostics-v1", 12)) {
                                        trace = hexEncode(*t);
                                      }
                                    },
                                    nullptr);
    if (!s) {
      got = s.error().text();
      co_return;
    }
    auto p = co_await (*s)->ReadPacket();
    got = p ? "packet " + std::to_string(p->size()) : p.error().text();
    (*s)->Close();
  }());
  EXPECT_EQ(got, "packet 90");
  EXPECT_EQ(dialled, std::vector<std::string>{"exit.example:" + std::to_string(srv.port())});
  EXPECT_TRUE(seen.echAccepted);
  EXPECT_EQ(seen.alpn, "h2");
  EXPECT_EQ(seen.serverName, "exit.example");
  EXPECT_EQ(trace.size(), 24u);
  EXPECT_EQ(sessions, 1);
}

}  // namespace
}  // namespace marlevo::tunnel::testing
