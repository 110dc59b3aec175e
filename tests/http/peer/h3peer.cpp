// h3peer: a raw HTTP/3 peer for tests. It speaks QUIC through the project's
// endpoint but writes HTTP/3 bytes exactly as told, so a test can send
// malformed frames and settings to a server in another process and read
// what came back.
//
//   h3peer HOST:PORT [--ca FILE] [--name NAME] [--settings ID=V,...]
//          [--control HEX] [--request HEX] [--datagram HEX]... [--wait MS]
//
// Output, one line each: "handshake alpn=h3", "server-settings 0x6=16384
// ...", "response HEX" (the request stream's bytes), "datagram HEX",
// "closed TEXT" or "open". Exit status 0 once the handshake completed.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "http/h3/frame.hpp"
#include "quic/endpoint.hpp"

using namespace marlevo;
using namespace marlevo::http::h3;

namespace {

struct Args {
  AddrPort target;
  std::string ca, name;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> settings{{kSettingMaxFieldSection, 16384},
                                                                 {kSettingH3Datagram, 1}};
  std::optional<Bytes> control;
  std::optional<Bytes> request;
  std::vector<Bytes> datagrams;
  int waitMs = 1000;
};

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "h3peer: " << why << "\n"
            << "usage: h3peer HOST:PORT [--ca FILE] [--name NAME] [--settings ID=V,...] [--control HEX]\n"
            << "              [--request HEX] [--datagram HEX]... [--wait MS]\n";
  std::exit(2);
}

std::uint64_t number(const std::string& s) {
  try {
    std::size_t end = 0;
    std::uint64_t v = std::stoull(s, &end, 0);
    if (end != s.size()) usage("bad number " + s);
    return v;
  } catch (...) {
    usage("bad number " + s);
  }
}

Bytes hex(const std::string& s) {
  auto b = hexDecode(s);
  if (!b) usage("bad hex " + s);
  return *b;
}

Args parse(int argc, char** argv) {
  Args a;
  if (argc < 2) usage("missing HOST:PORT");
  auto t = AddrPort::parse(argv[1]);
  if (!t) usage(t.error().text());
  a.target = *t;
  for (int i = 2; i < argc; ++i) {
    std::string f = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) usage(f + " needs a value");
      return argv[++i];
    };
    if (f == "--ca") a.ca = next();
    else if (f == "--name") a.name = next();
    else if (f == "--control") a.control = hex(next());
    else if (f == "--request") a.request = hex(next());
    else if (f == "--datagram") a.datagrams.push_back(hex(next()));
    else if (f == "--wait") a.waitMs = static_cast<int>(number(next()));
    else if (f == "--settings") {
      a.settings.clear();
      std::stringstream ss(next());
      std::string item;
      while (std::getline(ss, item, ',')) {
        auto eq = item.find('=');
        if (eq == std::string::npos) usage("bad setting " + item);
        a.settings.emplace_back(number(item.substr(0, eq)), number(item.substr(eq + 1)));
      }
    } else {
      usage("unknown flag " + f);
    }
  }
  return a;
}

std::string hexLine(std::span<const std::uint8_t> b) { return hexEncode(b); }

asio::awaitable<int> run(Args a) {
  tls::ClientConfig cc;
  cc.alpn = {"h3"};
  if (!a.ca.empty()) {
    std::ifstream f(a.ca);
    std::string pem((std::istreambuf_iterator<char>(f)), {});
    auto roots = tls::Roots::fromPem(pem);
    if (!roots) {
      std::cout << "error " << roots.error().text() << "\n";
      co_return 1;
    }
    cc.roots = *roots;
  }
  auto tlsCtx = tls::ClientContext::make(cc);
  if (!tlsCtx) {
    std::cout << "error " << tlsCtx.error().text() << "\n";
    co_return 1;
  }
  quic::DialOptions o;
  o.serverName = a.name;
  auto c = co_await quic::dial(Context::background().withTimeout(std::chrono::seconds(10)), a.target, *tlsCtx, o);
  if (!c) {
    std::cout << "closed " << c.error().text() << "\n";
    co_return 1;
  }
  auto conn = *c;
  std::cout << "handshake alpn=" << conn->tlsState().alpn << "\n";
  Context ctx = conn->context().withTimeout(std::chrono::milliseconds(a.waitMs));
  auto executor = co_await asio::this_coro::executor;

  // Our control stream: the given bytes, or SETTINGS from the list.
  Bytes control;
  appendVarint(control, kStreamControl);
  if (a.control) {
    control.insert(control.end(), a.control->begin(), a.control->end());
  } else {
    Bytes payload;
    for (auto [k, v] : a.settings) {
      appendVarint(payload, k);
      appendVarint(payload, v);
    }
    appendVarint(control, kFrameSettings);
    appendVarint(control, payload.size());
    control.insert(control.end(), payload.begin(), payload.end());
  }
  auto ctl = co_await conn->openStream(ctx, false);
  if (ctl) (void)co_await (*ctl)->write(ctx, control);

  // The server's control stream, read beside everything else.
  asio::co_spawn(
      executor,
      [conn, ctx]() -> asio::awaitable<void> {
        for (;;) {
          auto st = co_await conn->acceptStream(ctx);
          if (!st) co_return;
          if (((*st)->id() & 2) == 0) continue;
          Bytes head;
          std::uint8_t b[512];
          auto n = co_await (*st)->read(ctx, b);
          if (!n) continue;
          head.assign(b, b + *n);
          auto type = readVarint(head);
          if (!type || type->first != kStreamControl) continue;
          ControlStreamReader reader;
          auto state = reader.feed(std::span(head).subspan(type->second));
          while (state == ControlStreamReader::State::reading) {
            auto m = co_await (*st)->read(ctx, b);
            if (!m) co_return;
            state = reader.feed({b, *m});
          }
          if (state == ControlStreamReader::State::done) {
            std::cout << "server-settings";
            for (auto [k, v] : reader.settings().entries) std::printf(" 0x%llx=%llu", (unsigned long long)k, (unsigned long long)v);
            std::cout << "\n" << std::flush;
          }
        }
      },
      asio::detached);

  for (const Bytes& d : a.datagrams) (void)conn->sendDatagram(d);
  if (a.request) {
    auto req = co_await conn->openStream(ctx);
    if (req) {
      (void)co_await (*req)->write(ctx, *a.request);
      (void)(*req)->finish();
      Bytes got;
      std::uint8_t b[4096];
      for (;;) {
        auto n = co_await (*req)->read(ctx, b);
        if (!n) break;
        got.insert(got.end(), b, b + *n);
      }
      std::cout << "response " << hexLine(got) << "\n";
    }
  }
  Bytes d;
  while (co_await conn->receiveDatagram(ctx, d)) std::cout << "datagram " << hexLine(d) << "\n";
  if (conn->closed()) std::cout << "closed " << conn->context().cause().text() << "\n";
  else std::cout << "open\n";
  conn->close(kH3NoError);
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args a = parse(argc, argv);
  asio::io_context io;
  int status = 1;
  asio::co_spawn(io, run(std::move(a)), [&](std::exception_ptr e, int s) { status = e ? 1 : s; });
  io.run();
  std::cout << std::flush;
  return status;
}
