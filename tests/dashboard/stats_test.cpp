// The dashboard's sampler: rates from the collector's byte totals, the ring
// of 180 samples, and the report's shape.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "dashboard/stats.hpp"
#include "netdev/pipe.hpp"
#include "netdev/support.hpp"
#include "packet/packet.hpp"

namespace marlevo::dashboard {
namespace {

using namespace std::chrono_literals;

class StatsFixture : public ::testing::Test {
 protected:
  StatsFixture()
      : collector_(*diag::Collector::make(nullptr, clock_)),
        stats_("v2", collector_, hostmetrics::New(clock_),
               std::make_unique<hostmetrics::NodeMonitor>(hostmetrics::NodeOptions{}), clock_) {
    collector_->keepEvents(diag::kDashboardEvents);
  }

  // One session that echoes `packets` packets of 100 bytes and ends.
  void session(int packets) {
    netdev::testing::Loop loop;
    auto pipe = std::make_shared<netdev::PipeEndpoint>();
    for (int i = 0; i < packets; ++i) {
      auto p = packet::Datagram(IPAddr::v4(10, 77, 0, 2), IPAddr::v4(198, 51, 100, 1), 17, Bytes(80, 7));
      ASSERT_TRUE(pipe->inject(carrier::Packet::copyOf(*p)));
    }
    auto handler = collector_->sessions([packets](Context, std::string, carrier::EndpointPtr ep) -> asio::awaitable<Status> {
      for (int i = 0; i < packets; ++i) {
        auto p = co_await ep->ReadPacket();
        if (!p) co_return fail(p.error());
        if (auto w = co_await ep->WritePacket(p->bytes()); !w) co_return w;
      }
      co_return fail(errs::eof());
    });
    auto done = loop.spawn(handler(Context::background().child(), "peer", pipe));
    ASSERT_TRUE(loop.until([&] { return done->has_value(); }));
  }

  json::Value report() {
    auto text = stats_.report();
    EXPECT_TRUE(text);
    auto v = json::parse(text ? *text : "null");
    EXPECT_TRUE(v);
    return v ? *v : json::Value();
  }
  const boost::json::array& samples(const json::Value& r) { return r.at("samples").as_array(); }

  FakeClock clock_;
  diag::CollectorPtr collector_;
  DashboardStats stats_;
};

TEST_F(StatsFixture, RatesFromTheTotalsSinceThePreviousSample) {
  EXPECT_FALSE(stats_.report());
  const SystemTime t0 = clock_.now();
  stats_.collect(t0);
  json::Value first = report();
  ASSERT_EQ(samples(first).size(), 1u);
  EXPECT_TRUE(samples(first)[0].at("rxBps").is_null());

  session(4);  // 400 bytes each way
  stats_.collect(t0 + 4s);
  json::Value second = report();
  ASSERT_EQ(samples(second).size(), 2u);
  const auto& last = samples(second)[1].as_object();
  EXPECT_EQ(last.at("rxBytes").to_number<double>(), 400);
  EXPECT_DOUBLE_EQ(last.at("rxBps").to_number<double>(), 100);
  EXPECT_DOUBLE_EQ(last.at("txBps").to_number<double>(), 100);
  EXPECT_EQ(last.at("active").to_number<double>(), 0);

  // No time passed, or the clock went back: no rates.
  stats_.collect(t0 + 4s);
  EXPECT_TRUE(samples(report()).back().at("rxBps").is_null());
  stats_.collect(t0 + 2s);
  EXPECT_TRUE(samples(report()).back().at("txBps").is_null());
  // And the next one is against that sample again.
  session(1);
  stats_.collect(t0 + 3s);
  EXPECT_DOUBLE_EQ(samples(report()).back().at("rxBps").to_number<double>(), 100);
}

TEST_F(StatsFixture, KeepsFifteenMinutesOldestFirst) {
  const SystemTime t0 = clock_.now();
  for (int i = 0; i < 200; ++i) stats_.collect(t0 + i * kSampleInterval);
  json::Value r = report();
  ASSERT_EQ(samples(r).size(), 180u);
  EXPECT_EQ(samples(r).front().at("time").as_string(), formatRFC3339(t0 + 20 * kSampleInterval));
  EXPECT_EQ(samples(r).back().at("time").as_string(), formatRFC3339(t0 + 199 * kSampleInterval));
}

TEST_F(StatsFixture, TheReportInItsOrder) {
  collector_->observer("management")("management_authentication");
  diag::ServerRecord ready;
  ready.event = "server_ready";
  collector_->record(ready);
  stats_.collect(clock_.now());
  json::Value r = report();
  std::vector<std::string> keys;
  for (const auto& kv : r.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "instance", "intervalSeconds", "host", "node", "samples", "events"}));
  EXPECT_EQ(r.at("instance").as_string(), "v2");
  EXPECT_EQ(r.at("intervalSeconds").to_number<double>(), 5);
  EXPECT_TRUE(r.at("host").at("hostName").is_string());
  EXPECT_EQ(r.at("node").at("instances").as_array().size(), 1u);
  EXPECT_EQ(r.at("node").at("instances").as_array()[0].at("name").as_string(), "local");
  const auto& events = r.at("events").as_array();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].at("event").as_string(), "server_ready");  // newest first
  EXPECT_FALSE(events[0].as_object().contains("reason"));
  EXPECT_EQ(events[1].at("transport").as_string(), "management");
  EXPECT_EQ(events[1].at("count").to_number<double>(), 1);
  std::vector<std::string> sampleKeys;
  for (const auto& kv : samples(r)[0].as_object()) sampleKeys.emplace_back(kv.key());
  EXPECT_EQ(sampleKeys, (std::vector<std::string>{"time", "active", "h2", "h3", "rxBps", "txBps", "rxBytes", "txBytes"}));
}

TEST_F(StatsFixture, RunCollectsAtOnceThenEveryFiveSeconds) {
  netdev::testing::Loop loop;
  Context ctx = Context::background().child();
  auto done = loop.spawn(stats_.run(ctx));
  ASSERT_TRUE(loop.until([&] { return stats_.report() != nullptr; }));
  EXPECT_EQ(samples(report()).size(), 1u);
  loop.settle();
  clock_.advance(kSampleInterval);
  ASSERT_TRUE(loop.until([&] { return samples(report()).size() == 2; }));
  ctx.cancel();
  ASSERT_TRUE(loop.until([&] { return done->has_value(); }));
  EXPECT_FALSE(**done);
}

}  // namespace
}  // namespace marlevo::dashboard
