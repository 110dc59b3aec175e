#include "dashboard/stats.hpp"

#include <cmath>

#include "core/json.hpp"

namespace marlevo::dashboard {

namespace {

json::Value rate(const std::optional<double>& v) {
  if (!v || !std::isfinite(*v)) return nullptr;
  return *v;
}

json::Value encodeSample(const diag::VPNSample& s) {
  json::ObjectWriter w;
  w.put("time", json::encode(s.time))
      .put("active", s.active)
      .put("h2", s.h2)
      .put("h3", s.h3)
      .put("rxBps", rate(s.rxBps))
      .put("txBps", rate(s.txBps))
      .put("rxBytes", s.rxBytes)
      .put("txBytes", s.txBytes);
  return std::move(w).done();
}

json::Value encodeEvent(const diag::DashboardEvent& e) {
  json::ObjectWriter w;
  w.put("time", json::encode(e.time)).put("event", json::Value(e.event));
  w.putUnlessEmpty("reason", json::Value(e.reason), e.reason.empty());
  w.putUnlessEmpty("transport", json::Value(e.transport), e.transport.empty());
  w.putUnlessEmpty("count", e.count, e.count == 0);
  return std::move(w).done();
}

}  // namespace

DashboardStats::DashboardStats(std::string instance, diag::CollectorPtr collector,
                               std::unique_ptr<hostmetrics::Sampler> host,
                               std::unique_ptr<hostmetrics::NodeMonitor> node, Clock& clock)
    : instance_(std::move(instance)),
      diag_(std::move(collector)),
      host_(std::move(host)),
      node_(std::move(node)),
      clock_(clock) {}

asio::awaitable<Status> DashboardStats::run(Context ctx) {
  for (;;) {
    collect(clock_.now());
    Status slept = co_await clock_.sleep(ctx, kSampleInterval);
    if (!slept || ctx.done()) co_return fail(ctx.err());
  }
}

void DashboardStats::collect(SystemTime now) {
  diag::VPNSample sample = diag_->dashboardSample(now);
  std::vector<diag::DashboardEvent> events = diag_->events();
  if (previous_ && now > previous_->time && sample.rxBytes >= previous_->rxBytes &&
      sample.txBytes >= previous_->txBytes) {
    double elapsed = std::chrono::duration<double>(now - previous_->time).count();
    sample.rxBps = double(sample.rxBytes - previous_->rxBytes) / elapsed;
    sample.txBps = double(sample.txBytes - previous_->txBytes) / elapsed;
  }
  previous_ = sample;
  samples_.add(sample);
  hostmetrics::Snapshot host = host_->Sample();
  hostmetrics::NodeSummary node = node_->sample(sample);

  boost::json::array samples;
  std::vector<diag::VPNSample> newest = samples_.newestFirst();
  for (auto it = newest.rbegin(); it != newest.rend(); ++it) samples.push_back(encodeSample(*it));
  boost::json::array journal;
  for (const auto& e : events) journal.push_back(encodeEvent(e));

  json::ObjectWriter w;
  w.put("time", json::encode(now))
      .put("instance", json::Value(instance_))
      .put("intervalSeconds", std::int64_t(kSampleInterval.count()))
      .put("host", hostmetrics::encode(host))
      .put("node", hostmetrics::encode(node))
      .put("samples", json::Value(std::move(samples)))
      .put("events", json::Value(std::move(journal)));
  response_.store(std::make_shared<const std::string>(json::writeCompact(std::move(w).done())));
}

}  // namespace marlevo::dashboard
