// Real servers for the HTTP tests: a certificate for 127.0.0.1, a server on
// a loopback port with its own event loop thread, clients on the test's
// loop, and a way to run outside tools (curl, nghttp) against the server.
#pragma once

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/async.hpp"
#include "http/h2/client.hpp"
#include "http/server.hpp"
#include "tls/stream.hpp"

namespace marlevo::http::testing {

using namespace std::chrono_literals;
using asio::ip::tcp;
using marlevo::testing::runCo;

// A CA and a leaf for 127.0.0.1 signed by it.
struct PKI {
  tls::CertifiedKey ca;
  tls::CertifiedKey leaf;
  tls::Roots roots;
  std::string caFile;  // the CA in PEM, for outside tools

  static const PKI& get() {
    static const PKI pki = [] {
      PKI p;
      auto now = std::chrono::system_clock::now();
      auto ca = tls::makeCertificate({"Test CA", now - 5min, now + 24h, nullptr, true});
      auto leaf = tls::makeCertificate({"127.0.0.1", now - 5min, now + 24h, &*ca, false});
      p.ca = *ca;
      p.leaf = *leaf;
      p.leaf.chain.push_back(p.ca.leaf());
      p.roots = tls::Roots::fromCertificates(std::vector<tls::Certificate>{p.ca.leaf()});
      // Every test runs in a process of its own, each with its own CA.
      p.caFile = ::testing::TempDir() + "marlevo-http-test-ca-" + std::to_string(::getpid()) + ".pem";
      std::ofstream(p.caFile) << p.ca.leaf().pem();
      return p;
    }();
    return pki;
  }
};

inline tls::ServerContext serverTLS(std::vector<std::string> alpn = {"h2", "http/1.1"}) {
  tls::ServerConfig::Options o;
  o.certificates.push_back(PKI::get().leaf);
  auto cfg = tls::ServerConfig::make(std::move(o));
  EXPECT_TRUE(cfg) << cfg.error().text();
  auto shared = *cfg;
  auto ctx = tls::ServerContext::make([shared] { return shared; }, std::move(alpn));
  EXPECT_TRUE(ctx) << ctx.error().text();
  return *ctx;
}

inline tls::ClientContext clientTLS(std::vector<std::string> alpn = {"h2"}) {
  auto c = tls::ClientContext::make({PKI::get().roots, std::move(alpn), true});
  EXPECT_TRUE(c) << c.error().text();
  return *c;
}

// A server on 127.0.0.1 running on its own thread until destroyed.
class ServerThread {
 public:
  ServerThread(HandlerPtr handler, std::optional<tls::ServerContext> tls, ServerOptions options = {})
      : work_(asio::make_work_guard(io_)) {
    auto l = TcpListener::listen(io_.get_executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    EXPECT_TRUE(l) << l.error().text();
    listener_ = std::move(*l);
    port_ = listener_->localEndpoint().port();
    server_ = Server::make(std::move(handler), std::move(tls), std::move(options));
    asio::co_spawn(
        io_,
        [this]() -> asio::awaitable<void> {
          result_ = co_await server_->serve(ctx_, *listener_);
          done_.set_value();
        },
        asio::detached);
    thread_ = std::thread([this] {
      io_.run();
      drained_.set_value();
    });
  }
  ~ServerThread() { stop(); }

  // The server's connections may still be unwinding after serve() has
  // returned (their last frames are posted): the loop runs until it has
  // nothing left, so that nothing is abandoned half torn down.
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    ctx_.cancel();
    if (done_.get_future().wait_for(10s) != std::future_status::ready) ADD_FAILURE() << "server did not stop";
    work_.reset();
    if (drained_.get_future().wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the server's loop did not run out of work";
      io_.stop();
    }
    thread_.join();
  }

  std::uint16_t port() const { return port_; }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  Server& server() { return *server_; }
  asio::io_context& io() { return io_; }
  const Status& result() const { return result_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::unique_ptr<TcpListener> listener_;
  std::shared_ptr<Server> server_;
  Context ctx_ = Context::background().child();
  std::uint16_t port_ = 0;
  Status result_;
  std::promise<void> done_;
  std::promise<void> drained_;
  std::thread thread_;
  bool stopped_ = false;
};

inline ClientOptions clientOptions(bool tls = true) {
  ClientOptions o;
  if (tls) o.tls = clientTLS();
  return o;
}

// Runs a shell command; returns its exit status and standard output.
struct Ran {
  int status = -1;
  std::string out;
};
inline Ran run(const std::string& cmd) {
  Ran r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Reads a body to its end.
inline asio::awaitable<Result<std::string>> readAll(std::shared_ptr<Body> body) {
  std::string out;
  std::array<std::uint8_t, 16384> buf;
  for (;;) {
    auto n = co_await body->read(buf);
    if (!n) {
      if (is(n.error(), marlevo::errs::eof())) co_return out;
      co_return fail(n.error());
    }
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

}  // namespace marlevo::http::testing
