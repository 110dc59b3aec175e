// Arbitrary requests to the issuance handlers: the first byte picks the
// handler (local socket, /v1/enroll, /v1/admin/peers) and whether the
// connection had TLS; then a method line, a target line, header lines up to
// an empty line, and the body. Every answer must be one the handlers give,
// and every refusal {"error":"CODE"}. The live state has no issuer, so no
// request reaches the disk.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "api/issuance.hpp"
#include "config/material.hpp"
#include "core/files.hpp"
#include "tls/crypto.hpp"

using namespace marlevo;

namespace {

class StringBody final : public http::Body {
 public:
  explicit StringBody(std::string_view data) : data_(data) {}
  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> out) override {
    if (data_.empty()) co_return fail(marlevo::errs::eof());
    std::size_t n = std::min(out.size(), data_.size());
    std::memcpy(out.data(), data_.data(), n);
    data_.remove_prefix(n);
    co_return n;
  }
  void close() override {}

 private:
  std::string_view data_;
};

class Writer final : public http::ResponseWriter {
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

struct World {
  std::string dir;
  asio::io_context io;
  http::HandlerPtr local, enroll, admin;

  ~World() { std::filesystem::remove_all(dir); }
  World() {
    char tmpl[] = "/tmp/marlevo-api-fuzz-XXXXXX";
    dir = ::mkdtemp(tmpl);
    auto pem = config::certificate("exit.example");
    if (!pem || !writeNewFile(dir + "/server.pem", pem->certificate, 0600) ||
        !writeNewFile(dir + "/server-key.pem", pem->key, 0600)) {
      std::abort();
    }
    profile::Server s;
    s.device = {"mlv0", 1400};
    s.listen = "127.0.0.1:8443";
    s.certFile = "server.pem";
    s.keyFile = "server-key.pem";
    profile::Peer alice;
    alice.id = "alice";
    alice.token = "0f8fad5b-d9cb-469f-a165-70867728950e";
    alice.addresses = {*IPAddr::parse("10.77.0.2")};
    s.peers = {alice};
    auto live = config::NewLiveServer(s, dir + "/server.json", io.get_executor());
    if (!live) std::abort();
    local = api::issuanceHandler(false, *live, nullptr, io.get_executor());
    enroll = api::issuanceHandler(true, *live, nullptr, io.get_executor());
    admin = api::adminPeersHandler(tls::sha256(std::string(64, 'A')), *live, nullptr, io.get_executor());
  }
};

std::string_view line(std::string_view& in) {
  std::size_t end = in.find('\n');
  std::string_view out = in.substr(0, end);
  in.remove_prefix(end == std::string_view::npos ? in.size() : end + 1);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  (void)api::jsonMediaType(in);

  http::Request r;
  r.method = std::string(line(in));
  r.target = std::string(line(in));
  http::TargetParts parts = http::splitTarget(r.target);
  r.path = std::string(parts.path);
  r.query = std::string(parts.query);
  r.hasQuery = parts.hasQuery;
  for (std::string_view h = line(in); !h.empty(); h = line(in)) {
    std::size_t colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = h.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    r.headers.add(h.substr(0, colon), value);
  }
  auto info = std::make_shared<http::ConnectionInfo>();
  info->remoteAddress = "198.51.100.4:50000";
  if (data[0] & 4) info->tls.emplace();
  r.connection = info;
  r.body = std::make_shared<StringBody>(in);

  const http::HandlerPtr& handler = (data[0] & 3) == 0 ? world.local : (data[0] & 3) == 1 ? world.enroll : world.admin;
  Writer w;
  bool done = false;
  auto task = [&]() -> asio::awaitable<void> {
    co_await handler->serve(w, r);
    done = true;
  };
  asio::co_spawn(world.io, task, asio::detached);
  world.io.restart();
  while (!done) world.io.run_one();

  if (w.header().value("Cache-Control") != "no-store") __builtin_trap();
  // Nothing is issued or revoked without an issuer: every answer is a refusal.
  if (w.status < 400 || !w.body.starts_with(R"({"error":")") || !w.body.ends_with("\"}\n")) __builtin_trap();
  return 0;
}
