// The probe against real TLS servers on loopback (HTTP/2 over TCP, HTTP/3
// over QUIC), and the decision rules of the dual probe with scripted
// attempts.
#include "autoselect/probe.hpp"

#include <atomic>

#include <gtest/gtest.h>

#include "autoselect/errors.hpp"
#include "client/dial.hpp"
#include "client/errors.hpp"
#include "core/async.hpp"
#include "http/fixture.hpp"
#include "http/h3/server.hpp"
#include "quic/fixture.hpp"
#include "quic/udp.hpp"

namespace marlevo::autoselect {
namespace {

using namespace std::chrono_literals;
using http::testing::PKI;
using http::testing::ServerThread;
using marlevo::testing::runCo;
using Clock = std::chrono::steady_clock;

http::HandlerPtr notFound() {
  return http::handlerFunc([](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    w.writeHeader(404);
    co_return;
  });
}

// HTTP/3 as the exit serves it, on the test's loop and the given UDP port.
struct H3Server {
  Context ctx = Context::background().child();
  asio::io_context& io;
  H3Server(asio::io_context& io, std::uint16_t port) : io(io) {
    auto sock = quic::UdpSocket::open(io.get_executor(), AddrPort(IPAddr::v4(127, 0, 0, 1), port));
    EXPECT_TRUE(sock) << sock.error().text();
    asio::co_spawn(io,
                   http::h3::ServeObserved(ctx, *sock, quic::testing::serverTls(PKI::get().leaf), notFound(), 8,
                                           nullptr, {.transport = quic::testing::quickConfig()}),
                   asio::detached);
  }
  ~H3Server() {
    ctx.cancel();
    io.restart();
    io.run_for(50ms);
  }
};

Job job(std::uint16_t port, std::string transport) {
  Job j;
  j.id = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  client::Options& o = j.options;
  o.origin = "https://127.0.0.1:" + std::to_string(port);
  o.dialAddress = "127.0.0.1:" + std::to_string(port);
  o.transport = std::move(transport);
  o.trustPEM = PKI::get().ca.leaf().pem();
  return j;
}

Status probe(asio::io_context& io, Context ctx, Job j) {
  auto r = runCo(io, check(ctx.withTimeout(1s), std::move(j)), 5s);
  return r ? *r : fail("probe did not finish");
}

TEST(Check, HTTP2HandshakeOnly) {
  asio::io_context io;
  ServerThread h2(notFound(), http::testing::serverTLS({"h2"}));
  ServerThread h1(notFound(), http::testing::serverTLS({"http/1.1"}));
  EXPECT_TRUE(probe(io, Context::background(), job(h2.port(), "h2")));

  Status offersOnlyHTTP1 = probe(io, Context::background(), job(h1.port(), "h2"));
  EXPECT_FALSE(offersOnlyHTTP1);

  Job untrusted = job(h2.port(), "h2");
  untrusted.options.trustPEM = quic::testing::makeCert("127.0.0.1").leaf().pem();
  Status refused = probe(io, Context::background(), untrusted);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is(refused.error(), tls::errs::certificate())) << refused.error().text();

  // Nothing listens: the connection is refused at once.
  std::uint16_t closed = h1.port();
  h1.stop();
  EXPECT_FALSE(probe(io, Context::background(), job(closed, "h2")));
}

TEST(Check, HTTP3AndBoth) {
  asio::io_context io;
  ServerThread h2(notFound(), http::testing::serverTLS({"h2"}));
  {
    H3Server h3(io, h2.port());
    EXPECT_TRUE(probe(io, Context::background(), job(h2.port(), "h3")));
    EXPECT_TRUE(probe(io, Context::background(), job(h2.port(), "h3-h2")));
  }
  // No UDP server: HTTP/3 alone fails, with HTTP/2 beside it the probe passes.
  auto start = Clock::now();
  EXPECT_FALSE(probe(io, Context::background(), job(h2.port(), "h3")));
  EXPECT_LE(Clock::now() - start, 2s);
  EXPECT_TRUE(probe(io, Context::background(), job(h2.port(), "h3-h2")));
}

TEST(Check, UsesTheContextsNetwork) {
  asio::io_context io;
  ServerThread h2(notFound(), http::testing::serverTLS({"h2"}));
  auto dials = std::make_shared<std::atomic<int>>(0);
  auto listens = std::make_shared<std::atomic<int>>(0);
  client::DialFunc tcp = client::tcpDialer({});
  Network net;
  net.dial = [tcp, dials](Context c, std::string network, std::string address) {
    ++*dials;
    return tcp(std::move(c), std::move(network), std::move(address));
  };
  net.listen = [listens](Context, std::string, std::string) -> asio::awaitable<Result<asio::ip::udp::socket>> {
    ++*listens;
    co_return fail("no UDP here");
  };
  Context ctx = Context::background().withValue(net);
  EXPECT_TRUE(probe(io, ctx, job(h2.port(), "h2")));
  EXPECT_EQ(dials->load(), 1);
  EXPECT_FALSE(probe(io, ctx, job(h2.port(), "h3")));
  EXPECT_EQ(listens->load(), 1);

  Network half;
  half.dial = net.dial;
  Status incomplete = probe(io, Context::background().withValue(half), job(h2.port(), "h2"));
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error(), errs::noServer());
  EXPECT_EQ(dials->load(), 1);
}

TEST(Check, OptionsThatCannotBeProbed) {
  asio::io_context io;
  struct Case {
    const char* name;
    std::function<void(client::Options&)> change;
  } cases[] = {
      {"origin without a host", [](auto& o) { o.origin = "https://"; }},
      {"origin not https", [](auto& o) { o.origin = "http://127.0.0.1:1"; }},
      {"trust without a certificate", [](auto& o) { o.trustPEM = "no PEM"; }},
      {"ECH required, no list", [](auto& o) { o.requireECH = true; }},
      {"no transport", [](auto& o) { o.transport = ""; }},
      {"unknown transport", [](auto& o) { o.transport = "h4"; }},
  };
  for (const auto& c : cases) {
    Job j = job(1, "h2");
    c.change(j.options);
    Status s = probe(io, Context::background(), j);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error(), errs::noServer()) << c.name;
  }
}

// ---- dual ------------------------------------------------------------------

MARLEVO_SENTINEL(h3Refused, "h3 refused")
MARLEVO_SENTINEL(h2Refused, "h2 refused")

struct Scripted {
  Clock::duration after;  // max(): until cancelled
  Error err;              // none: success
  std::shared_ptr<std::optional<Clock::time_point>> started = std::make_shared<std::optional<Clock::time_point>>();

  Attempt attempt() const {
    return [s = *this](Context ctx) -> asio::awaitable<Status> {
      *s.started = Clock::now();
      if (s.after == Clock::duration::max()) {
        co_await waitDone(ctx);
        co_return fail(ctx.err());
      }
      Status slept = co_await sleepFor(ctx, s.after);  // (g++ 12: see core/coro.hpp)
      if (!slept) co_return fail(slept.error());
      if (s.err) co_return fail(s.err);
      co_return Status{};
    };
  }
};

const Error noUDP() { return join(client::errs::udpUnavailable(), Error::make("connection refused")); }

TEST(Dual, HTTP3FirstAndHTTP2DecidesOnlyWhereItMay) {
  constexpr auto forever = Clock::duration::max();
  struct Case {
    const char* name;
    Scripted h3, h2;
    Error want;           // none: success
    bool h2Starts;
    Clock::duration h2At;  // when it starts, at least
    Clock::duration doneBy;
  } cases[] = {
      {"h3 succeeds in its head start", {20ms, {}}, {0ms, {}}, {}, false, 0ms, 140ms},
      {"h3 refused in its head start", {20ms, h3Refused()}, {0ms, {}}, h3Refused(), false, 0ms, 140ms},
      {"h3 has no UDP path: h2 at once", {20ms, noUDP()}, {20ms, {}}, {}, true, 20ms, 140ms},
      {"no UDP path, then h2 refused", {20ms, noUDP()}, {20ms, h2Refused()}, h2Refused(), true, 20ms, 140ms},
      {"h3 slow: h2 after the head start wins", {forever, {}}, {20ms, {}}, {}, true, 150ms, 400ms},
      {"h2 refused: the later h3 answer counts", {300ms, h3Refused()}, {20ms, h2Refused()}, h3Refused(), true, 150ms,
       600ms},
      {"h3 success after a refused h2", {300ms, {}}, {20ms, h2Refused()}, {}, true, 150ms, 600ms},
      {"h3 refused while h2 still runs", {250ms, h3Refused()}, {forever, {}}, h3Refused(), true, 150ms, 500ms},
      {"late no UDP path leaves it to h2", {200ms, noUDP()}, {200ms, h2Refused()}, h2Refused(), true, 150ms, 700ms},
      {"late no UDP path, h2 succeeds", {200ms, noUDP()}, {200ms, {}}, {}, true, 150ms, 700ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto start = Clock::now();
    Attempt h3 = c.h3.attempt(), h2 = c.h2.attempt();
    auto r = runCo(io, dual(Context::background(), h3, h2), 3s);
    ASSERT_TRUE(r);
    auto took = Clock::now() - start;
    if (c.want) {
      ASSERT_FALSE(*r);
      EXPECT_TRUE(is(r->error(), c.want)) << r->error().text();
    } else {
      EXPECT_TRUE(*r) << r->error().text();
    }
    EXPECT_EQ(c.h2.started->has_value(), c.h2Starts);
    if (c.h2Starts && *c.h2.started) {
      EXPECT_GE(**c.h2.started - start, c.h2At);
    }
    EXPECT_LT(took, c.doneBy);
  }
}

TEST(Dual, EndsWithTheContext) {
  asio::io_context io;
  Scripted h3{Clock::duration::max(), {}}, h2{Clock::duration::max(), {}};
  Context ctx = Context::background().withTimeout(200ms);
  Attempt a3 = h3.attempt(), a2 = h2.attempt();
  auto r = runCo(io, dual(ctx, a3, a2), 3s);
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error(), marlevo::errs::deadlineExceeded());
}

}  // namespace
}  // namespace marlevo::autoselect
