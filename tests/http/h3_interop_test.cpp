// HTTP/3 against peers nobody here wrote: Debian's ngtcp2 example client
// (gtlsclient, GnuTLS) downloads from our server, and our client downloads
// from its example server (gtlsserver), both byte for byte.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/async.hpp"
#include "http/h3/client.hpp"
#include "http/h3/server.hpp"
#include "tls/crypto.hpp"

extern char** environ;

namespace marlevo::http::h3 {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool ciRequired() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

#define REQUIRE_TOOL(path)                                                                     \
  if (!fs::exists(path)) {                                                                     \
    if (ciRequired()) FAIL() << path << " missing: scripts/setup installs ngtcp2-client/-server"; \
    GTEST_SKIP() << path << " not installed";                                                  \
  }

// A child process with arguments, its output in a file; killed when dropped.
struct Child {
  pid_t pid = -1;
  std::string log;
  Child(std::vector<std::string> args, std::string logFile, std::string cwd = {}) : log(std::move(logFile)) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  // Waits up to `limit`; the exit status, or -1 when it had to be killed.
  int wait(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  std::string output() const {
    std::ifstream f(log);
    std::string s((std::istreambuf_iterator<char>(f)), {});
    return s.size() > 4000 ? s.substr(s.size() - 4000) : s;
  }
};

std::string pattern(std::size_t n) {
  std::string s(n, 0);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + (i >> 9)) & 0xff);
  return s;
}

struct Files {
  fs::path dir = fs::path(::testing::TempDir()) / ("h3-interop-" + std::to_string(getpid()));
  tls::CertifiedKey cert;
  Files() {
    fs::remove_all(dir);
    fs::create_directories(dir / "htdocs");
    fs::create_directories(dir / "download");
    auto now = std::chrono::system_clock::now();
    cert = *tls::makeCertificate({"127.0.0.1", now - 5min, now + 24h});
    std::ofstream(dir / "cert.pem") << cert.leaf().pem();
    std::ofstream(dir / "key.pem") << cert.key.pem();
  }
  ~Files() { fs::remove_all(dir); }
  std::string read(const fs::path& p) const {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), {});
  }
};

std::uint16_t freeUdpPort() {
  asio::io_context io;
  auto s = quic::UdpSocket::open(io.get_executor(), AddrPort(IPAddr::v4(127, 0, 0, 1), 0));
  return (*s)->local().addrPort().port();
}

TEST(H3Interop, NgtcpClientDownloadsFromOurServer) {
  REQUIRE_TOOL("/usr/bin/gtlsclient");
  Files files;
  const std::string body = pattern(3 * 1024 * 1024 + 17);
  asio::io_context io;
  auto cfg = tls::ServerConfig::make({{files.cert}});
  std::shared_ptr<const tls::ServerConfig> c = *cfg;
  std::vector<std::uint16_t> suites;
  auto server = Server::make(handlerFunc([&](http::ResponseWriter& w, Request& r) -> asio::awaitable<void> {
                               suites.push_back(r.connection->tls->cipherSuite);
                               if (r.path == "/upload") {
                                 std::string got;
                                 std::vector<std::uint8_t> buf(65536);
                                 for (;;) {
                                   auto n = co_await r.body->read(buf);
                                   if (!n) break;
                                   got.append(reinterpret_cast<char*>(buf.data()), *n);
                                 }
                                 co_await w.write(asBytes(hexEncode(tls::sha256(got))));
                                 co_return;
                               }
                               if (r.path != "/file") {
                                 co_await writeError(w, "404 page not found", 404);
                                 co_return;
                               }
                               w.header().set("Content-Length", std::to_string(body.size()));
                               co_await w.write(asBytes(body));
                             }),
                             *tls::ServerContext::make([c] { return c; }, {"h3"}));
  auto sock = quic::UdpSocket::open(io.get_executor(), AddrPort(IPAddr::v4(127, 0, 0, 1), 0));
  ASSERT_TRUE(sock);
  std::uint16_t port = (*sock)->local().addrPort().port();
  asio::co_spawn(io, server->serve(Context::background(), *sock), asio::detached);
  std::thread loop([&] {
    auto guard = asio::make_work_guard(io);
    io.run();
  });

  std::string url = "https://127.0.0.1:" + std::to_string(port) + "/file";
  // Each cipher suite of QUIC, and a key update in the middle.
  const char* kSuites = "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+";
  for (std::string extra : {std::string("--ciphers=") + kSuites + "AES-128-GCM",
                            std::string("--ciphers=") + kSuites + "AES-256-GCM",
                            std::string("--ciphers=") + kSuites + "CHACHA20-POLY1305", std::string("--key-update=5ms")}) {
    SCOPED_TRACE(extra);
    fs::remove(files.dir / "download" / "file");
    Child client({"/usr/bin/gtlsclient", "--quiet", "--exit-on-all-streams-close", extra,
                  "--download=" + (files.dir / "download").string(), "127.0.0.1", std::to_string(port), url},
                 (files.dir / "client.log").string());
    int status = client.wait(30s);
    EXPECT_EQ(status, 0) << client.output();
    std::string got = files.read(files.dir / "download" / "file");
    EXPECT_EQ(got.size(), body.size()) << client.output();
    EXPECT_TRUE(got == body);
  }

  // An upload during which the client moves to a new port, as after a NAT
  // rebinding: the server must follow the new path. The answer is the
  // SHA-256 of what arrived.
  std::ofstream(files.dir / "upload.bin", std::ios::binary) << body;
  Child uploader({"/usr/bin/gtlsclient", "--quiet", "--exit-on-all-streams-close", "-m", "POST", "-d",
                  (files.dir / "upload.bin").string(), "--change-local-addr=20ms", "--nat-rebinding",
                  "--download=" + (files.dir / "download").string(), "127.0.0.1", std::to_string(port),
                  "https://127.0.0.1:" + std::to_string(port) + "/upload"},
                 (files.dir / "uploader.log").string());
  int status = uploader.wait(30s);
  EXPECT_EQ(status, 0) << uploader.output();
  EXPECT_EQ(files.read(files.dir / "download" / "upload"), hexEncode(tls::sha256(body))) << uploader.output();
  asio::post(io, [&] {
    server->close();
    io.stop();
  });
  loop.join();
  EXPECT_EQ(suites, (std::vector<std::uint16_t>{0x1301, 0x1302, 0x1303, 0x1301, 0x1301}));
}

TEST(H3Interop, OurClientDownloadsFromNgtcpServer) {
  REQUIRE_TOOL("/usr/sbin/gtlsserver");
  Files files;
  const std::string body = pattern(2 * 1024 * 1024 + 5);
  std::ofstream(files.dir / "htdocs" / "blob.bin", std::ios::binary) << body;
  std::uint16_t port = freeUdpPort();
  // -V: the server validates our address with a Retry first.
  Child server({"/usr/sbin/gtlsserver", "--quiet", "-V", "-d", (files.dir / "htdocs").string(), "127.0.0.1",
                std::to_string(port), (files.dir / "key.pem").string(), (files.dir / "cert.pem").string()},
               (files.dir / "server.log").string());

  asio::io_context io;
  auto tlsCtx = *tls::ClientContext::make({tls::Roots::fromCertificates(files.cert.chain), {"h3"}});
  std::shared_ptr<ClientConnection> conn;
  // The server needs a moment to bind.
  for (int attempt = 0; attempt < 50 && !conn; ++attempt) {
    ClientOptions o;
    o.quic.transport.handshakeTimeout = 500ms;
    auto c = marlevo::testing::runCo(io, ClientConnection::connect(Context::background(),
                                                                   AddrPort(IPAddr::v4(127, 0, 0, 1), port), tlsCtx, o));
    if (c && *c) conn = **c;
    else std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(conn) << server.output();
  auto r = marlevo::testing::runCo(
      io,
      [&]() -> asio::awaitable<Result<std::pair<int, std::string>>> {
        ClientRequest req;
        req.authority = "127.0.0.1:" + std::to_string(port);
        req.path = "/blob.bin";
        auto ex = co_await conn->start(Context::background(), req);
        if (!ex) co_return fail(ex.error());
        auto resp = co_await (*ex)->response();
        if (!resp) co_return fail(resp.error());
        std::string got;
        std::vector<std::uint8_t> buf(65536);
        for (;;) {
          auto n = co_await resp->body->read(buf);
          if (!n) {
            if (is(n.error(), marlevo::errs::eof())) break;
            co_return fail(n.error());
          }
          got.append(reinterpret_cast<char*>(buf.data()), *n);
        }
        co_return std::pair{resp->status, got};
      }(),
      30s);
  ASSERT_TRUE(r && *r) << (r ? r->error().text() : "timeout") << server.output();
  EXPECT_EQ((*r)->first, 200);
  EXPECT_EQ((*r)->second.size(), body.size());
  EXPECT_TRUE((*r)->second == body);
  auto peer = conn->peerSettings();
  ASSERT_TRUE(peer);
  EXPECT_FALSE(peer->h3Datagram());  // nghttp3 0.8 on its own never sends it
  conn->close();
}

// Our raw peer program against our server: what it reads of the server's
// SETTINGS, and the server refusing its malformed ones.
TEST(H3Peer, ReadsServerSettingsAndGetsRefused) {
  Files files;
  asio::io_context io;
  auto cfg = tls::ServerConfig::make({{files.cert}});
  std::shared_ptr<const tls::ServerConfig> c = *cfg;
  auto server = Server::make(handlerFunc([](http::ResponseWriter&, Request&) -> asio::awaitable<void> { co_return; }),
                             *tls::ServerContext::make([c] { return c; }, {"h3"}));
  auto sock = quic::UdpSocket::open(io.get_executor(), AddrPort(IPAddr::v4(127, 0, 0, 1), 0));
  ASSERT_TRUE(sock);
  std::string target = (*sock)->local().addrPort().toString();
  asio::co_spawn(io, server->serve(Context::background(), *sock), asio::detached);
  std::thread loop([&] {
    auto guard = asio::make_work_guard(io);
    io.run();
  });
  auto peer = [&](std::vector<std::string> extra) {
    std::vector<std::string> args{MARLEVO_H3PEER, target, "--ca", (files.dir / "cert.pem").string(), "--wait", "300"};
    args.insert(args.end(), extra.begin(), extra.end());
    Child p(args, (files.dir / "peer.log").string());
    int status = p.wait(10s);
    return std::pair{status, p.output()};
  };
  auto [ok, okOut] = peer({});
  EXPECT_EQ(ok, 0) << okOut;
  EXPECT_NE(okOut.find("handshake alpn=h3"), std::string::npos) << okOut;
  EXPECT_NE(okOut.find("0x33=1"), std::string::npos) << okOut;
  EXPECT_NE(okOut.find("0x8=1"), std::string::npos) << okOut;
  EXPECT_NE(okOut.find("\nopen"), std::string::npos) << okOut;

  auto [bad, badOut] = peer({"--settings", "0x33=2"});
  EXPECT_EQ(bad, 0) << badOut;
  EXPECT_NE(badOut.find("closed QUIC application error 0x109 from peer"), std::string::npos) << badOut;

  asio::post(io, [&] {
    server->close();
    io.stop();
  });
  loop.join();
}

}  // namespace
}  // namespace marlevo::http::h3
