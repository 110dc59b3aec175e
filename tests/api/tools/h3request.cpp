// h3request: one HTTP/3 request with header fields of the caller's choice,
// for the end-to-end tests of the issuance routes (the packaged HTTP/3
// clients send no custom fields).
//
//   h3request HOST:PORT PATH [--ca FILE] [--name NAME] [-X METHOD] [-H 'Name: value']...
//
// Prints "status N", one "header name: value" line per response field and
// "body TEXT"; exit status 0 once a response arrived.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "http/h3/client.hpp"

using namespace marlevo;

namespace {

struct Args {
  AddrPort target;
  std::string path;
  std::string ca, name, method = "POST";
  std::vector<std::pair<std::string, std::string>> headers;
};

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "h3request: " << why << "\n"
            << "usage: h3request HOST:PORT PATH [--ca FILE] [--name NAME] [-X METHOD] [-H 'Name: value']...\n";
  std::exit(2);
}

Args parse(int argc, char** argv) {
  if (argc < 3) usage("missing HOST:PORT or PATH");
  Args a;
  auto t = AddrPort::parse(argv[1]);
  if (!t) usage(t.error().text());
  a.target = *t;
  a.path = argv[2];
  for (int i = 3; i < argc; ++i) {
    std::string f = argv[i];
    if (i + 1 >= argc) usage(f + " needs a value");
    std::string v = argv[++i];
    if (f == "--ca") a.ca = v;
    else if (f == "--name") a.name = v;
    else if (f == "-X") a.method = v;
    else if (f == "-H") {
      auto colon = v.find(": ");
      if (colon == std::string::npos) usage("bad header " + v);
      a.headers.emplace_back(v.substr(0, colon), v.substr(colon + 2));
    } else {
      usage("unknown flag " + f);
    }
  }
  return a;
}

asio::awaitable<int> run(Args a) {
  tls::ClientConfig cc;
  cc.alpn = {"h3"};
  std::ifstream f(a.ca);
  std::string pem((std::istreambuf_iterator<char>(f)), {});
  auto roots = tls::Roots::fromPem(pem);
  if (!roots) {
    std::cout << "error " << roots.error().text() << "\n";
    co_return 1;
  }
  cc.roots = *roots;
  auto tlsCtx = tls::ClientContext::make(cc);
  if (!tlsCtx) {
    std::cout << "error " << tlsCtx.error().text() << "\n";
    co_return 1;
  }
  Context ctx = Context::background().withTimeout(std::chrono::seconds(10));
  http::h3::ClientOptions options;
  options.quic.serverName = a.name;
  auto conn = co_await http::h3::ClientConnection::connect(ctx, a.target, *tlsCtx, options);
  if (!conn) {
    std::cout << "error " << conn.error().text() << "\n";
    co_return 1;
  }
  http::h3::ClientRequest request;
  request.method = a.method;
  request.authority = a.name.empty() ? a.target.toString() : a.name;
  request.path = a.path;
  for (const auto& [name, value] : a.headers) request.headers.add(name, value);
  auto exchange = co_await (*conn)->start(ctx, request);
  if (!exchange) {
    std::cout << "error " << exchange.error().text() << "\n";
    co_return 1;
  }
  auto response = co_await (*exchange)->response();
  if (!response) {
    std::cout << "error " << response.error().text() << "\n";
    co_return 1;
  }
  std::cout << "status " << response->status << "\n";
  for (const auto& field : response->headers.fields()) std::cout << "header " << field.name << ": " << field.value << "\n";
  std::string body;
  std::uint8_t buf[4096];
  for (;;) {
    auto n = co_await response->body->read(buf);
    if (!n) break;
    body.append(reinterpret_cast<const char*>(buf), *n);
  }
  std::cout << "body " << body << "\n" << std::flush;
  (*conn)->close();
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args a = parse(argc, argv);
  asio::io_context io;
  auto done = asio::co_spawn(io, run(std::move(a)), asio::use_future);
  io.run();
  return done.get();
}
