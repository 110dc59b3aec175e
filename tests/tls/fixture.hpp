// Loopback handshakes for the TLS tests: a real TCP connection on 127.0.0.1,
// both ends as coroutines on one event loop, and what each end saw.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "tls/stream.hpp"

namespace marlevo::tls::testing {

using namespace std::chrono_literals;
using asio::ip::tcp;

inline constexpr std::string_view kTraceLabel = "EXPORTER-Marlevo-Diagnostics-v1";

// A certificate for `host`, valid from five minutes ago for a year.
inline CertifiedKey cert(const std::string& host, const CertifiedKey* issuer = nullptr, bool ca = false,
                         std::chrono::seconds validFor = std::chrono::hours(24 * 365)) {
  auto now = std::chrono::system_clock::now();
  auto c = makeCertificate({host, now - 5min, now + validFor, issuer, ca});
  if (!c) ADD_FAILURE() << c.error().text();
  return *c;
}

inline Roots rootsOf(std::initializer_list<const CertifiedKey*> keys) {
  std::vector<Certificate> certs;
  for (const CertifiedKey* k : keys) certs.push_back(k->chain.back());
  return Roots::fromCertificates(certs);
}

inline std::shared_ptr<const ServerConfig> serverConfig(ServerConfig::Options o) {
  auto c = ServerConfig::make(std::move(o));
  if (!c) ADD_FAILURE() << c.error().text();
  return c ? *c : nullptr;
}

inline ServerContext serverContext(std::shared_ptr<const ServerConfig> cfg,
                                   std::vector<std::string> alpn = {"h2", "http/1.1"}) {
  auto c = ServerContext::make([cfg] { return cfg; }, std::move(alpn));
  if (!c) ADD_FAILURE() << c.error().text();
  return *c;
}

inline ClientContext clientContext(Roots roots, std::vector<std::string> alpn = {"h2"}, bool requireALPN = true) {
  auto c = ClientContext::make({std::move(roots), std::move(alpn), requireALPN});
  if (!c) ADD_FAILURE() << c.error().text();
  return *c;
}

struct Side {
  Status status;
  ConnectionState state;
  Bytes trace;  // exported keying material after a successful handshake
};
struct Outcome {
  Side client;
  Side server;
};

using MakeStream = std::function<Result<TlsStream>(tcp::socket)>;

inline MakeStream serverSide(const ServerContext& ctx) {
  return [ctx](tcp::socket s) { return serverStream(ctx, std::move(s)); };
}
inline MakeStream clientSide(const ClientContext& ctx, std::string name, Bytes ech = {}) {
  return [ctx, name, ech](tcp::socket s) { return clientStream(ctx, std::move(s), name, ech); };
}

// One connection: both handshakes, then four bytes from server to client so
// that post-handshake messages are read too.
inline Outcome runPair(const MakeStream& makeServer, const MakeStream& makeClient,
                   std::chrono::steady_clock::duration limit = 5s) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Outcome run;
  Context ctx = Context::background();

  auto finish = [](Side& side, TlsStream& s) {
    side.state = connectionState(s.native_handle());
    auto t = exportKeyingMaterial(s.native_handle(), kTraceLabel, 12);
    if (t) side.trace = *t;
  };
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) {
          run.server.status = fail("accept failed");
          co_return;
        }
        auto s = makeServer(std::move(sock));
        if (!s) {
          run.server.status = fail(s.error());
          co_return;
        }
        run.server.status = co_await handshake(*s, ctx, limit);
        if (run.server.status) {
          finish(run.server, *s);
          co_await asio::async_write(*s, asio::buffer("ping", 4), asio::as_tuple(asio::use_awaitable));
        }
        boost::system::error_code ignored;
        s->lowest_layer().close(ignored);
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tcp::socket sock(io);
        auto [ec] = co_await sock.async_connect(acceptor.local_endpoint(), asio::as_tuple(asio::use_awaitable));
        if (ec) {
          run.client.status = fail("connect failed");
          co_return;
        }
        auto s = makeClient(std::move(sock));
        if (!s) {
          run.client.status = fail(s.error());
          co_return;
        }
        run.client.status = co_await handshake(*s, ctx, limit);
        if (run.client.status) {
          finish(run.client, *s);
          char buf[4];
          auto [rec, n] = co_await asio::async_read(*s, asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
          if (rec || std::string_view(buf, n) != "ping") run.client.status = fail("no data after handshake");
        }
        boost::system::error_code ignored;
        s->lowest_layer().close(ignored);
      },
      asio::detached);
  io.run();
  return run;
}

inline std::string textOf(const Status& s) { return s ? "ok" : s.error().text(); }

}  // namespace marlevo::tls::testing
