// Helpers of the API tests: a request as a handler sees it, a response
// writer that keeps what the handler wrote, and an issuing exit's live state
// (legacy mode, two public enrollments) with a diagnostics collector.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "config/live.hpp"
#include "config/material_fixture.hpp"
#include "core/json.hpp"
#include "core/loops.hpp"
#include "diag/collector.hpp"
#include "http/http.hpp"

namespace marlevo::api::testing {

using config::testing::TempDir;

// A body that hands out `data`, then the end.
class StringBody final : public http::Body {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> out) override {
    if (closed_) co_return fail(http::errs::bodyClosed());
    if (at_ == data_.size()) co_return fail(marlevo::errs::eof());
    std::size_t n = std::min(out.size(), data_.size() - at_);
    std::memcpy(out.data(), data_.data() + at_, n);
    at_ += n;
    co_return n;
  }
  void close() override { closed_ = true; }

 private:
  std::string data_;
  std::size_t at_ = 0;
  bool closed_ = false;
};

class RecordingWriter final : public http::ResponseWriter {
 public:
  http::Headers& header() override { return header_; }
  void writeHeader(int s) override {
    if (status == 0) status = s;
  }
  asio::awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> data) override {
    if (status == 0) status = 200;
    body.append(reinterpret_cast<const char*>(data.data()), data.size());
    co_return data.size();
  }
  asio::awaitable<Status> flush() override { co_return Status{}; }
  Status setReadDeadline(std::optional<http::Deadline>) override { return {}; }
  Status setWriteDeadline(std::optional<http::Deadline>) override { return {}; }

  int status = 0;
  std::string body;
  http::Headers header_;
};

struct Call {
  std::string method = "POST";
  std::string target = {};
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::string body = {};
  bool tls = true;
  std::string remote = "198.51.100.4:50000";
};

struct Answer {
  int status = 0;
  http::Headers headers;
  std::string body;
  // {"error":"CODE"}: CODE, else "".
  std::string code() const {
    auto v = json::parse(body);
    if (!v || !v->is_object() || !v->as_object().contains("error")) return "";
    return std::string(v->as_object().at("error").as_string());
  }
};

// Runs one request through `handler` to its end.
inline Answer run(const http::HandlerPtr& handler, const Call& c) {
  asio::io_context io;
  http::Request r;
  r.method = c.method;
  r.target = c.target;
  http::TargetParts parts = http::splitTarget(r.target);
  r.path = std::string(parts.path);
  r.query = std::string(parts.query);
  r.hasQuery = parts.hasQuery;
  for (const auto& [name, value] : c.headers) r.headers.add(name, value);
  auto info = std::make_shared<http::ConnectionInfo>();
  info->remoteAddress = c.remote;
  if (c.tls) {
    info->tls.emplace();
    info->tls->handshakeComplete = true;
    info->tls->alpn = "h2";
  }
  r.connection = info;
  r.body = std::make_shared<StringBody>(c.body);
  r.version = http::Version::http2;
  RecordingWriter w;
  bool done = false;
  auto task = [&]() -> asio::awaitable<void> {
    co_await handler->serve(w, r);
    done = true;
  };
  asio::co_spawn(io, task, asio::detached);
  io.run();
  EXPECT_TRUE(done);
  return Answer{w.status, w.header(), w.body};
}

// An exit with an issuance block (legacy mode, "exit.example", two public
// enrollments) and its live state; its issuer calls run on `worker`.
class IssuingExit {
 public:
  explicit IssuingExit(std::int64_t publicLimit = 2) {
    config::testing::writePair(dir, "server", config::testing::generated("exit.example"));
    profile::Server s = config::testing::baseServer();
    profile::IssuanceConfig c;
    c.subnet = *Prefix::parse("10.99.0.0/24");
    c.origin = "https://exit.example:8443";
    c.dialAddress = *AddrPort::parse("192.0.2.10:8443");
    c.socket = dir.sub("issuer.sock");
    c.publicLimit = publicLimit;
    s.issuance = c;
    profile = s;
    config::testing::writePrivate(path(), profile::writeProfile(s));
    auto l = config::NewLiveServer(s, path(), registryLoop.executor());
    EXPECT_TRUE(l) << l.error().text();
    if (l) live = *l;
    auto d = diag::Collector::make(nullptr);
    EXPECT_TRUE(d);
    diagnostics = *d;
    diagnostics->keepEvents(100);
  }
  ~IssuingExit() {
    if (live) live->Close();
  }
  std::string path() const { return dir.sub("server.json"); }
  asio::any_io_executor worker() { return workerLoop.executor(); }
  // The collector's events of one name, oldest first.
  std::vector<diag::DashboardEvent> events(std::string_view name) {
    std::vector<diag::DashboardEvent> out;
    for (const auto& e : diagnostics->events()) {
      if (e.event == name) out.insert(out.begin(), e);
    }
    return out;
  }

  TempDir dir;
  profile::Server profile;
  LoopThread registryLoop;
  LoopThread workerLoop;
  std::shared_ptr<config::LiveServer> live;
  std::shared_ptr<diag::Collector> diagnostics;
};

}  // namespace marlevo::api::testing
