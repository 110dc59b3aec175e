// Load for the exit's memory benchmark: holds N connections to one exit and
// does nothing else with them.
//
//   exit_load tls N CLIENT_PROFILE              N idle TLS connections (handshake done, no request)
//   exit_load h2|h3 N CLIENT_PROFILE TOKENS     N tunnel sessions, the i-th with the i-th token
//                                              of TOKENS (one a line)
//
// With -ping each session sends one ICMP echo to the exit's gateway and
// reads its answer, so that every buffer a live session uses has been
// touched. Prints "open N" on standard output once all are up (or the first
// failure and exits 1), then holds them until standard input closes or
// SIGTERM/SIGINT, and closes them.
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "carrier/protocol.hpp"
#include "client/connect.hpp"
#include "client/driver.hpp"
#include "packet/packet.hpp"
#include "tls/stream.hpp"

#include <unistd.h>

namespace marlevo {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// How many dials run at once: enough to fill a wave quickly, few enough
// that the exit's handshake limits are not what is measured.
constexpr int kParallel = 32;

struct Load {
  std::string mode;
  int count = 0;
  client::Options options;
  std::vector<std::string> tokens;
  bool ping = false;

  std::vector<std::unique_ptr<tls::TlsStream>> tlsConns;
  std::vector<client::SessionPtr> sessions;
  std::atomic<int> next{0};
  int opened = 0;
  int answered = 0;
  std::string firstError;
  bool closing = false;
};

// ICMP echo request from the client's own address to its gateway.
Result<std::vector<std::uint8_t>> echoRequest(const IPAddr& from, std::uint16_t seq) {
  std::array<std::uint8_t, 64> icmp{};
  icmp[0] = 8;
  icmp[4] = 0x4d;
  icmp[5] = 0x4c;
  icmp[6] = std::uint8_t(seq >> 8);
  icmp[7] = std::uint8_t(seq);
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < icmp.size(); i += 2) sum += std::uint32_t(icmp[i]) << 8 | icmp[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  icmp[2] = std::uint8_t(~sum >> 8);
  icmp[3] = std::uint8_t(~sum);
  auto a = from.as4();
  a[3] = 1;
  return packet::Datagram(from, IPAddr::v4(a), 1, icmp);
}

asio::awaitable<Status> openTLS(Load& load, const tls::ClientContext& tlsCtx, const carrier::Origin& origin,
                                const tcp::endpoint& target) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  boost::system::error_code ec;
  co_await sock.async_connect(target, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(Error::fromSystem(ec));
  auto s = tls::clientStream(tlsCtx, std::move(sock), origin.host);
  if (!s) co_return fail(s.error());
  auto stream = std::make_unique<tls::TlsStream>(std::move(*s));
  Context ctx = Context::background();
  auto hs = co_await tls::handshake(*stream, ctx, 10s);
  if (!hs) co_return fail(hs.error());
  load.tlsConns.push_back(std::move(stream));
  co_return Status{};
}

asio::awaitable<void> drain(Load& load, client::SessionPtr session, bool count) {
  for (;;) {
    auto p = co_await session->ReadPacket();
    if (!p) co_return;
    if (count) {
      ++load.answered;
      count = false;
    }
  }
}

asio::awaitable<Status> openSession(Load& load, int i) {
  client::Options o = load.options;
  o.token = load.tokens[std::size_t(i)];
  o.transport = load.mode;
  Context ctx = Context::background();
  auto s = co_await client::Connect(ctx, std::move(o));
  if (!s) co_return fail(s.error());
  client::SessionPtr session = *s;
  load.sessions.push_back(session);
  if (load.ping) {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, drain(load, session, true), asio::detached);
    auto echo = echoRequest(load.options.assigned[0], std::uint16_t(i));
    if (!echo) co_return fail(echo.error());
    auto w = co_await session->WritePacket(*echo);
    if (!w) co_return fail(w.error());
  } else {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, drain(load, session, false), asio::detached);
  }
  co_return Status{};
}

asio::awaitable<void> worker(Load& load, const tls::ClientContext* tlsCtx, const carrier::Origin* origin,
                             const tcp::endpoint* target) {
  for (;;) {
    int i = load.next++;
    if (i >= load.count || !load.firstError.empty()) co_return;
    Status st = load.mode == "tls" ? co_await openTLS(load, *tlsCtx, *origin, *target) : co_await openSession(load, i);
    if (!st) {
      if (load.firstError.empty()) load.firstError = "connection " + std::to_string(i) + ": " + st.error().text();
      co_return;
    }
    ++load.opened;
  }
}

// Closes everything the way a client that goes away does (QUIC sends its
// CONNECTION_CLOSE, TCP its FIN), so that the exit lets go at once and not
// after an idle timeout, then stops the loop.
asio::awaitable<void> closeAll(asio::io_context& io, Load& load) {
  if (load.closing) co_return;
  load.closing = true;
  for (auto& s : load.sessions) (void)s->Close();
  for (auto& c : load.tlsConns) {
    boost::system::error_code ec;
    c->next_layer().shutdown(tcp::socket::shutdown_both, ec);
    c->next_layer().close(ec);
  }
  asio::steady_timer wait(io, 500ms);
  co_await wait.async_wait(asio::use_awaitable);
  io.stop();
}

asio::awaitable<void> holdUntilClosed(asio::io_context& io, Load& load) {
  asio::posix::stream_descriptor in(io, ::dup(0));
  std::array<char, 256> buf;
  for (;;) {
    boost::system::error_code ec;
    co_await in.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  co_await closeAll(io, load);
}

asio::awaitable<void> run(asio::io_context& io, Load& load) {
  std::optional<tls::ClientContext> tlsCtx;
  carrier::Origin origin;
  tcp::endpoint target;
  if (load.mode == "tls") {
    auto o = carrier::parseOrigin(load.options.origin);
    auto roots = tls::Roots::fromPem(load.options.trustPEM.value_or(""));
    auto dial = AddrPort::parse(load.options.dialAddress);
    if (!o || !roots || !dial) {
      std::fprintf(stderr, "exit_load: the profile needs an origin, a trust file and a dial address\n");
      std::exit(1);
    }
    origin = *o;
    target = tcp::endpoint(asio::ip::make_address(dial->addr().toString()), dial->port());
    auto c = tls::ClientContext::make({std::move(*roots), {"h2"}});
    if (!c) {
      std::fprintf(stderr, "exit_load: %s\n", c.error().text().c_str());
      std::exit(1);
    }
    tlsCtx = std::move(*c);
  }
  auto ex = co_await asio::this_coro::executor;
  auto done = std::make_shared<int>(0);
  asio::steady_timer finished(ex, asio::steady_timer::time_point::max());
  for (int w = 0; w < kParallel; ++w) {
    asio::co_spawn(ex, worker(load, tlsCtx ? &*tlsCtx : nullptr, &origin, &target), [&, done](std::exception_ptr) {
      if (++*done == kParallel) finished.cancel();
    });
  }
  boost::system::error_code ec;
  co_await finished.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!load.firstError.empty()) {
    std::fprintf(stderr, "exit_load: %s\n", load.firstError.c_str());
    std::exit(1);
  }
  if (load.ping) {
    // Answers come within milliseconds; a lost one is reported, not fatal.
    for (int t = 0; t < 50 && load.answered < load.opened; ++t) {
      asio::steady_timer wait(ex, 100ms);
      co_await wait.async_wait(asio::use_awaitable);
    }
  }
  std::printf("open %d", load.opened);
  if (load.ping) std::printf(" answered %d", load.answered);
  std::printf("\n");
  std::fflush(stdout);
  asio::co_spawn(io, holdUntilClosed(io, load), asio::detached);
}

int usage() {
  std::fprintf(stderr,
               "usage: exit_load [-ping] tls N CLIENT_PROFILE\n"
               "       exit_load [-ping] h2|h3 N CLIENT_PROFILE TOKENS_FILE\n");
  return 2;
}

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  Load load;
  if (!args.empty() && args[0] == "-ping") {
    load.ping = true;
    args.erase(args.begin());
  }
  if (args.size() < 3) return usage();
  load.mode = args[0];
  load.count = std::atoi(args[1].c_str());
  if (load.count <= 0 || (load.mode != "tls" && load.mode != "h2" && load.mode != "h3")) return usage();
  if (load.mode != "tls" && args.size() < 4) return usage();
  auto loaded = client::loadClient(args[2], "");
  if (!loaded) {
    std::fprintf(stderr, "exit_load: %s\n", loaded.error().text().c_str());
    return 1;
  }
  load.options = std::move(loaded->options);
  if (load.mode != "tls") {
    std::ifstream in(args[3]);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) load.tokens.push_back(line);
    }
    if (int(load.tokens.size()) < load.count) {
      std::fprintf(stderr, "exit_load: %s has %zu tokens, %d needed\n", args[3].c_str(), load.tokens.size(), load.count);
      return 1;
    }
  }

  asio::io_context io(1);
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code&, int) { asio::co_spawn(io, closeAll(io, load), asio::detached); });
  asio::co_spawn(io, run(io, load), asio::detached);
  io.run();
  // The sessions' tasks still hold the loop; leave without unwinding them.
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace
}  // namespace marlevo

int main(int argc, char** argv) { return marlevo::main(argc, argv); }
