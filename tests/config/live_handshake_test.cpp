// Real TLS 1.3 handshakes over loopback against a live state: what the next
// connection is served after a reload, ECH keys by retirement, and an outside
// client (Debian's openssl binary, in its own process).
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "config/live.hpp"
#include "material_fixture.hpp"
#include "tls/fixture.hpp"

namespace marlevo::config::testing {
namespace {

using tls::testing::clientSide;
using tls::testing::Outcome;
using tls::testing::runPair;
using tls::testing::serverSide;

class LiveHandshake : public ::testing::Test {
 protected:
  void SetUp() override {
    server = generated("exit.example");
    pub = generated("public.example");
    writePair(dir, "server", server);
    writePair(dir, "public", pub);
  }
  std::string path() const { return dir.sub("server.json"); }
  std::shared_ptr<LiveServer> start(const profile::Server& s) {
    writePrivate(path(), profile::writeProfile(s));
    auto live = NewLiveServer(s, path(), io.get_executor(), clock);
    EXPECT_TRUE(live) << live.error().text();
    return live ? *live : nullptr;
  }
  Status reload(LiveServer& live, const profile::Server& s) {
    writePrivate(path(), profile::writeProfile(s));
    return live.Reload(path());
  }
  tls::ServerContext listener(const LiveServer& live) {
    auto ctx = live.TLSConfig({"h2", "http/1.1"});
    EXPECT_TRUE(ctx) << ctx.error().text();
    return *ctx;
  }
  tls::ClientContext client() {
    const tls::Certificate roots[] = {server.leaf(), pub.leaf()};
    return tls::testing::clientContext(tls::Roots::fromCertificates(roots));
  }
  Outcome connect(const tls::ServerContext& ctx, const Bytes& ech = {}) {
    return runPair(serverSide(ctx), clientSide(client(), "exit.example", ech));
  }

  TempDir dir;
  FakeClock clock{std::chrono::system_clock::now()};
  asio::io_context io;
  tls::CertifiedKey server, pub;
};

TEST_F(LiveHandshake, ReloadSwapsTheCertificateForNewConnections) {
  auto live = start(baseServer());
  ASSERT_TRUE(live);
  auto ctx = listener(*live);
  Outcome first = connect(ctx);
  ASSERT_TRUE(first.client.status) << tls::testing::textOf(first.client.status);
  EXPECT_EQ(first.client.state.version, TLS1_3_VERSION);
  EXPECT_EQ(first.client.state.alpn, "h2");
  EXPECT_EQ(first.client.state.peerCertificates.at(0).fingerprint(), server.leaf().fingerprint());

  tls::CertifiedKey rotated = generated("exit.example");
  writePair(dir, "server", rotated);
  ASSERT_TRUE(reload(*live, baseServer()));
  // The same listener serves the rotated certificate from now on.
  const tls::Certificate roots[] = {rotated.leaf()};
  Outcome second = runPair(serverSide(ctx), clientSide(tls::testing::clientContext(tls::Roots::fromCertificates(roots)),
                                                       "exit.example"));
  ASSERT_TRUE(second.client.status) << tls::testing::textOf(second.client.status);
  EXPECT_EQ(second.client.state.peerCertificates.at(0).fingerprint(), rotated.leaf().fingerprint());
  // A refused reload leaves the served certificate alone.
  writePair(dir, "server", generated("other.example"));
  EXPECT_FALSE(reload(*live, baseServer()));
  EXPECT_EQ(live->Access()->TLSConfig()->certificates().at(0).leaf().fingerprint(), rotated.leaf().fingerprint());
}

TEST_F(LiveHandshake, ECHWithCurrentAndRetiringKeys) {
  const profile::ECHKey k0 = echKey("public.example"), k1 = echKey("public.example");
  profile::Server s = baseServer();
  s.ech = echOf(k0);
  auto live = start(s);
  ASSERT_TRUE(live);
  auto ctx = listener(*live);

  struct Case {
    const char* name;
    const profile::ECHKey* offered;  // null: no ECH
    bool accepted;
  };
  auto check = [&](const Case& c) {
    SCOPED_TRACE(c.name);
    Outcome r = connect(ctx, c.offered ? configList(*c.offered) : Bytes{});
    if (c.accepted || !c.offered) {
      ASSERT_TRUE(r.client.status) << tls::testing::textOf(r.client.status);
      EXPECT_EQ(r.client.state.echAccepted, c.accepted);
      EXPECT_EQ(r.server.state.echAccepted, c.accepted);
      // The inner name's certificate answers, with or without ECH.
      EXPECT_EQ(r.server.state.serverName, "exit.example");
      EXPECT_EQ(r.client.state.peerCertificates.at(0).fingerprint(), server.leaf().fingerprint());
      return;
    }
    ASSERT_FALSE(r.client.status);
    const Error& e = r.client.status.error();
    EXPECT_EQ(e.text(), "server rejected ECH");
    ASSERT_NE(as<tls::EchRetryConfigs>(e), nullptr);
    // BoringSSL serves ECH only with a retry configuration: the current key's.
    EXPECT_EQ(as<tls::EchRetryConfigs>(e)->list, configList(k1));
    EXPECT_FALSE(r.server.state.echAccepted);
  };
  check({"current key", &k0, true});
  check({"no ECH", nullptr, false});

  // Rotation: k1 becomes current, k0 retires in an hour.
  s.ech = echOf(k1, {{k0.config, k0.privateKey, clock.now() + 1h}});
  ASSERT_TRUE(reload(*live, s));
  check({"new current key", &k1, true});
  check({"retiring key before retire_at", &k0, true});
  clock.advance(1h);
  check({"retiring key at retire_at", &k0, false});
  check({"current key after", &k1, true});
}

// Runs `openssl s_client` and returns its exit status and output.
std::pair<int, std::string> sClient(std::uint16_t port, const std::string& args) {
  std::string cmd = "openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -brief " + args +
                    " </dev/null 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {-1, "popen failed"};
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST_F(LiveHandshake, OpenSSLClientGetsTLS13Only) {
  if (std::system("openssl version >/dev/null 2>&1") != 0) {
    const char* ci = std::getenv("CI");
    if (ci && std::string_view(ci) == "true") FAIL() << "openssl binary missing";
    GTEST_SKIP() << "openssl binary missing";
  }
  profile::Server s = baseServer();
  s.ech = echOf(echKey("public.example"));
  auto live = start(s);
  ASSERT_TRUE(live);
  auto ctx = listener(*live);

  asio::io_context sio;
  asio::ip::tcp::acceptor acceptor(sio, {asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t port = acceptor.local_endpoint().port();
  std::atomic<int> handshakes{0};
  asio::co_spawn(
      sio,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          auto stream = tls::serverStream(ctx, std::move(sock));
          if (!stream) continue;
          Status shook = co_await tls::handshake(*stream, Context::background(), 5s);
          if (shook) {
            ++handshakes;
            char b[1];
            co_await stream->async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
          }
          boost::system::error_code ignored;
          stream->lowest_layer().close(ignored);
        }
      },
      asio::detached);
  std::thread loop([&] { sio.run(); });

  auto [rc12, out12] = sClient(port, "-tls1_2 -servername exit.example");
  EXPECT_NE(rc12, 0) << out12;
  EXPECT_EQ(out12.find("Protocol version: TLSv1.2"), std::string::npos) << out12;
  EXPECT_EQ(handshakes.load(), 0);

  auto [rc13, out13] = sClient(port, "-tls1_3 -servername exit.example -CAfile " + dir.sub("server.pem"));
  EXPECT_EQ(rc13, 0) << out13;
  EXPECT_NE(out13.find("Protocol version: TLSv1.3"), std::string::npos) << out13;
  EXPECT_NE(out13.find("Peer certificate: CN = exit.example"), std::string::npos) << out13;
  EXPECT_NE(out13.find("Verification: OK"), std::string::npos) << out13;
  // The public name gets the public certificate.
  auto [rcPub, outPub] = sClient(port, "-tls1_3 -servername public.example");
  EXPECT_EQ(rcPub, 0) << outPub;
  EXPECT_NE(outPub.find("Peer certificate: CN = public.example"), std::string::npos) << outPub;
  EXPECT_EQ(handshakes.load(), 2);

  asio::post(sio, [&] { acceptor.close(); });
  loop.join();
}

}  // namespace
}  // namespace marlevo::config::testing
