// The collector over an in-memory endpoint and a fake clock: what it writes
// for rejections and sessions, and what it never writes.
#include "diag/collector.hpp"

#include <cstdio>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "netdev/pipe.hpp"
#include "netdev/support.hpp"
#include "packet/packet.hpp"

namespace marlevo::diag {
namespace {

using namespace std::chrono_literals;
using netdev::testing::Loop;

// The collector writing into a temporary file, and the lines so far.
struct Recorded {
  std::FILE* file = std::tmpfile();
  FakeClock clock;
  CollectorPtr collector = *Collector::make(file, clock);

  ~Recorded() { std::fclose(file); }

  std::vector<json::Value> lines() {
    std::fflush(file);
    std::rewind(file);
    std::vector<json::Value> out;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, file)) {
      auto v = json::parse(buf);
      EXPECT_TRUE(v) << buf;
      if (v) out.push_back(*v);
    }
    std::fseek(file, 0, SEEK_END);
    return out;
  }
  std::vector<json::Value> take() {
    auto all = lines();
    std::vector<json::Value> fresh(all.begin() + std::ptrdiff_t(seen_), all.end());
    seen_ = all.size();
    return fresh;
  }

 private:
  std::size_t seen_ = 0;
};

std::string field(const json::Value& v, std::string_view key) {
  const auto* o = v.if_object();
  if (!o) return "";
  auto it = o->find(key);
  if (it == o->end()) return "";
  if (it->value().is_string()) return std::string(it->value().as_string());
  return boost::json::serialize(it->value());
}

TEST(Rejections, FirstOfAKindAtOnceTheRestAtTheFlush) {
  Recorded r;
  auto reject = r.collector->observer("h2");
  for (int i = 0; i < 10; ++i) reject("credentials_rejected");
  r.collector->observer("h3")("credentials_rejected");
  auto now = r.take();
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(field(now[0], "event"), "admission_rejected");
  EXPECT_EQ(field(now[0], "transport"), "h2");
  EXPECT_EQ(field(now[0], "reason"), "credentials_rejected");
  EXPECT_EQ(field(now[0], "count"), "1");
  EXPECT_EQ(field(now[1], "transport"), "h3");

  r.collector->flush(false);
  auto flushed = r.take();
  ASSERT_EQ(flushed.size(), 1u) << "the h3 kind had nothing more";
  EXPECT_EQ(field(flushed[0], "transport"), "h2");
  EXPECT_EQ(field(flushed[0], "count"), "9");

  r.collector->flush(false);
  EXPECT_TRUE(r.take().empty()) << "a quiet period writes nothing";
  reject("credentials_rejected");
  auto again = r.take();
  ASSERT_EQ(again.size(), 1u) << "after a flush the kind is written at once again";
  EXPECT_EQ(field(again[0], "count"), "1");
}

TEST(Rejections, TheTLSLogReportsHandshakeErrorsOnly) {
  Recorded r;
  auto sink = r.collector->tlsLogSink(r.collector->observer("h2"));
  sink("http: TLS handshake error from 192.0.2.1:5000: EOF");
  sink("http: TLS handshake error");  // exactly 25 bytes still counts
  sink("http: TLS handshake");
  sink("http2: something else entirely");
  r.collector->flush(false);
  auto lines = r.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(field(lines[0], "reason"), "tls_handshake");
  EXPECT_EQ(field(lines[1], "count"), "1");
  for (const auto& l : lines) EXPECT_EQ(boost::json::serialize(l).find("192.0.2.1"), std::string::npos);
}

// A session handler over an in-memory pipe: reads what the test injects,
// echoes it back, and ends with what the test decides.
struct Session {
  Loop loop;
  std::shared_ptr<netdev::PipeEndpoint> pipe = std::make_shared<netdev::PipeEndpoint>();
  Context ctx = Context::background().child();
  Error endWith = errs::eof();
  int echo = 0;

  carrier::SessionFunc inner() {
    return [this](Context, std::string, carrier::EndpointPtr ep) -> asio::awaitable<Status> {
      for (int i = 0; i < echo; ++i) {
        auto p = co_await ep->ReadPacket();
        if (!p) co_return fail(p.error());
        if (auto w = co_await ep->WritePacket(p->bytes()); !w) co_return w;
      }
      co_return fail(endWith);
    };
  }
  Status run(Collector& c, std::string peer) {
    auto handler = c.sessions(inner());
    auto done = loop.spawn(handler(ctx, std::move(peer), pipe));
    EXPECT_TRUE(loop.until([&] { return done->has_value(); }));
    return done->value_or(fail("did not end"));
  }
};

Bytes packetOf(std::size_t size) {
  return *packet::Datagram(IPAddr::v4(10, 77, 0, 2), IPAddr::v4(198, 51, 100, 1), 17, Bytes(size - 20, 7));
}

TEST(Sessions, OpenAndCloseWithTotalsAndNothingIdentifying) {
  Recorded r;
  Session s;
  s.echo = 2;
  ASSERT_TRUE(s.pipe->inject(carrier::Packet::copyOf(packetOf(100))));
  ASSERT_TRUE(s.pipe->inject(carrier::Packet::copyOf(packetOf(60))));
  s.ctx = s.ctx.withValue(ObservedTLS{"h2", std::nullopt, {}});
  EXPECT_FALSE(s.run(*r.collector, "peer-secret-id"));
  auto lines = r.take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(field(lines[0], "event"), "session_open");
  EXPECT_EQ(field(lines[1], "event"), "session_close");
  EXPECT_EQ(field(lines[1], "reason"), "peer_eof");
  EXPECT_EQ(field(lines[1], "transport"), "h2");
  EXPECT_EQ(field(lines[1], "rx_packets"), "2");
  EXPECT_EQ(field(lines[1], "rx_bytes"), "160");
  EXPECT_EQ(field(lines[1], "tx_packets"), "2");
  EXPECT_EQ(field(lines[1], "tx_bytes"), "160");
  EXPECT_EQ(field(lines[1], "tx_queue_dropped_packets"), "0");
  EXPECT_EQ(field(lines[0], "session"), field(lines[1], "session"));
  EXPECT_EQ(field(lines[0], "session").size(), 24u);
  EXPECT_EQ(field(lines[0], "trace"), "") << "no TLS state, no trace";
  for (const auto& l : lines) {
    std::string text = boost::json::serialize(l);
    EXPECT_EQ(text.find("peer-secret-id"), std::string::npos);
    EXPECT_EQ(text.find("10.77.0.2"), std::string::npos);
  }
  auto sample = r.collector->dashboardSample(r.clock.now());
  EXPECT_EQ(sample.active, 0u);
  EXPECT_EQ(sample.rxBytes, 160u);
  EXPECT_EQ(sample.txBytes, 160u);
}

TEST(Sessions, AnIdleSessionReportsEveryTotalAsZero) {
  Recorded r;
  Session s;
  EXPECT_FALSE(s.run(*r.collector, "peer-1"));
  auto lines = r.take();
  ASSERT_EQ(lines.size(), 2u);
  for (const char* key : {"duration_ms", "rx_packets", "rx_bytes", "tx_packets", "tx_bytes",
                          "tx_queue_dropped_packets"}) {
    EXPECT_EQ(field(lines[1], key), "0") << key;
  }
}

TEST(Sessions, ThePeerDigestHoldsForOneRunOnly) {
  Recorded first;
  Session a, b;
  (void)a.run(*first.collector, "peer-1");
  (void)b.run(*first.collector, "peer-1");
  auto lines = first.take();
  ASSERT_EQ(lines.size(), 4u);
  std::string digest = field(lines[0], "peer");
  EXPECT_EQ(digest.size(), 24u);
  EXPECT_EQ(field(lines[2], "peer"), digest);
  EXPECT_NE(field(lines[0], "session"), field(lines[2], "session"));
  EXPECT_NE(first.collector->peerDigest("peer-2"), digest);
  Recorded restarted;
  EXPECT_NE(restarted.collector->peerDigest("peer-1"), digest);
}

TEST(Sessions, ACredentialsEndIsReportedOverTheCancellationItCaused) {
  struct Case {
    const char* name;
    Error cause;
    std::string reason;
  };
  const Case cases[] = {
      {"revoked", carrier::errs::credentialRevoked(), "credential_revoked"},
      {"expired", carrier::errs::credentialExpired(), "credential_expired"},
      {"cancelled plainly", Error{}, "canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorded r;
    Session s;
    s.endWith = errs::canceled();
    s.ctx.cancel(c.cause);
    (void)s.run(*r.collector, "peer-1");
    auto lines = r.take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(field(lines[1], "reason"), c.reason);
  }
}

TEST(Sessions, StatisticsAtTheFlushAndADrainThatWaitsForTheClose) {
  Recorded r;
  Session s;
  s.echo = 1;  // waits for a packet that comes later
  auto handler = r.collector->sessions(s.inner());
  auto done = s.loop.spawn(handler(s.ctx, "peer-1", s.pipe));
  s.loop.settle();
  r.clock.advance(1500ms);
  r.collector->flush(true);
  auto lines = r.take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(field(lines[1], "event"), "session_stats");
  EXPECT_EQ(field(lines[1], "duration_ms"), "1500");
  EXPECT_EQ(r.collector->dashboardSample(r.clock.now()).active, 1u);

  auto drained = s.loop.spawn(r.collector->drain());
  s.loop.settle();
  EXPECT_FALSE(*drained) << "drain returned with a session open";
  r.collector->observer("h2")("credentials_rejected");
  ASSERT_TRUE(s.pipe->inject(carrier::Packet::copyOf(packetOf(40))));
  ASSERT_TRUE(s.loop.until([&] { return *drained && done->has_value(); }));
  lines = r.take();
  ASSERT_EQ(lines.size(), 1u) << "after the drain began, no rejection is counted";
  EXPECT_EQ(field(lines[0], "event"), "session_close");

  // A session that arrives after the drain is closed without a record.
  Session late;
  EXPECT_TRUE(late.run(*r.collector, "peer-1"));
  EXPECT_TRUE(late.pipe->isClosed());
  EXPECT_TRUE(r.take().empty());
}

TEST(Sessions, WithoutACollectorTheHandlerIsTheInnerOne) {
  int calls = 0;
  carrier::SessionFunc inner = [&](Context, std::string, carrier::EndpointPtr) -> asio::awaitable<Status> {
    ++calls;
    co_return Status{};
  };
  carrier::SessionFunc same = sessions(nullptr, inner);
  EXPECT_EQ(same.target_type(), inner.target_type());
  EXPECT_FALSE(observer(nullptr, "h2"));
  auto handler = http::notFoundHandler();
  EXPECT_EQ(tagCarrier(nullptr, "h2", handler), handler);
}

TEST(Events, TheHistoryKeepsTheNewestAndSkipsStatistics) {
  Recorded r;
  r.collector->keepEvents(3);
  for (const char* e : {"server_start", "config_loaded", "session_stats", "listener_ready", "tun_ready",
                        "server_ready"}) {
    ServerRecord rec;
    rec.event = e;
    r.collector->record(rec);
  }
  std::vector<std::string> names;
  for (const auto& e : r.collector->events()) names.push_back(e.event);
  EXPECT_EQ(names, (std::vector<std::string>{"server_ready", "tun_ready", "listener_ready"}));
}

TEST(History, RingKeepsTheNewestInOrder) {
  History<int> h(3);
  for (int i = 1; i <= 5; ++i) h.add(i);
  EXPECT_EQ(h.newestFirst(), (std::vector<int>{5, 4, 3}));
  h.setCapacity(2);
  EXPECT_EQ(h.newestFirst(), (std::vector<int>{5, 4}));
  h.add(6);
  EXPECT_EQ(h.newestFirst(), (std::vector<int>{6, 5}));
  History<int> none;
  none.add(1);
  EXPECT_TRUE(none.newestFirst().empty());
}

}  // namespace
}  // namespace marlevo::diag
