// Loopback QUIC for the tests: a certificate for 127.0.0.1, a server on an
// ephemeral port and clients that trust it, all on one event loop.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/async.hpp"
#include "quic/endpoint.hpp"
#include "tls/cert.hpp"
#include "tls/ech.hpp"

namespace marlevo::quic::testing {

using namespace std::chrono_literals;
using marlevo::testing::runCo;

inline tls::CertifiedKey makeCert(const std::string& host) {
  auto now = std::chrono::system_clock::now();
  auto c = tls::makeCertificate({host, now - 5min, now + 24h});
  if (!c) ADD_FAILURE() << c.error().text();
  return *c;
}

inline tls::ServerContext serverTls(const tls::CertifiedKey& ck, std::vector<tls::EchKey> ech = {},
                                    std::vector<std::string> alpn = {"h3"}) {
  auto cfg = tls::ServerConfig::make({{ck}, std::move(ech)});
  if (!cfg) ADD_FAILURE() << cfg.error().text();
  std::shared_ptr<const tls::ServerConfig> c = *cfg;
  auto ctx = tls::ServerContext::make([c] { return c; }, std::move(alpn));
  if (!ctx) ADD_FAILURE() << ctx.error().text();
  return *ctx;
}

inline tls::ClientContext clientTls(const tls::CertifiedKey& trusted, std::vector<std::string> alpn = {"h3"}) {
  auto ctx = tls::ClientContext::make({tls::Roots::fromCertificates(trusted.chain), std::move(alpn)});
  if (!ctx) ADD_FAILURE() << ctx.error().text();
  return *ctx;
}

inline const AddrPort kLoopback{IPAddr::v4(127, 0, 0, 1), 0};

// Settings with short timers so that tests of timeouts stay fast.
inline TransportConfig quickConfig() {
  TransportConfig c;
  c.handshakeTimeout = 2s;
  c.idleTimeout = 5s;
  c.keepAlive = 0ms;
  return c;
}

struct Loopback {
  asio::io_context io;
  tls::CertifiedKey cert = makeCert("127.0.0.1");
  std::shared_ptr<Server> server;

  explicit Loopback(ServerOptions options = {}, std::vector<tls::EchKey> ech = {}) {
    auto s = Server::listen(io.get_executor(), kLoopback, serverTls(cert, std::move(ech)), std::move(options));
    if (!s) ADD_FAILURE() << s.error().text();
    server = *s;
  }
  ~Loopback() {
    if (server) server->close();
    io.restart();
    io.run_for(50ms);
  }
  AddrPort address() const { return server->address(); }

  // Accepts connections and runs `serve` for each, detached.
  template <class F>
  void serveEach(F serve) {
    asio::co_spawn(
        io,
        [srv = server, serve]() -> asio::awaitable<void> {
          for (;;) {
            auto c = co_await srv->accept(Context::background());
            if (!c) co_return;
            asio::co_spawn(srv->socket().executor(), serve(*c), asio::detached);
          }
        },
        asio::detached);
  }
};

}  // namespace marlevo::quic::testing
