// The dashboard's sampler: every 5 seconds it takes the VPN figures from the
// diagnostics collector, forms the transfer rates since the previous sample,
// adds the host snapshot and the node summary, and publishes the whole
// report as one immutable JSON text. Requests read the latest report by an
// atomic load and never wait for the sampler.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/context.hpp"
#include "diag/collector.hpp"
#include "diag/history.hpp"
#include "hostmetrics/host.hpp"
#include "hostmetrics/node.hpp"

namespace marlevo::dashboard {

inline constexpr std::chrono::seconds kSampleInterval{5};
// 15 minutes of samples.
inline constexpr std::size_t kSampleHistory = 180;

class DashboardStats {
 public:
  DashboardStats(std::string instance, diag::CollectorPtr collector, std::unique_ptr<hostmetrics::Sampler> host,
                 std::unique_ptr<hostmetrics::NodeMonitor> node, Clock& clock);

  // Collects at once, then every kSampleInterval until ctx ends; returns
  // ctx's error.
  asio::awaitable<Status> run(Context ctx);
  // One sample at `now` and a new report.
  void collect(SystemTime now);

  // The latest serialised report; null before the first collection.
  std::shared_ptr<const std::string> report() const { return response_.load(); }

  hostmetrics::NodeMonitor& node() { return *node_; }
  const std::string& instance() const { return instance_; }

 private:
  const std::string instance_;
  const diag::CollectorPtr diag_;
  const std::unique_ptr<hostmetrics::Sampler> host_;
  const std::unique_ptr<hostmetrics::NodeMonitor> node_;
  Clock& clock_;

  // The sampler's own: one task at a time.
  diag::History<diag::VPNSample> samples_{kSampleHistory};
  std::optional<diag::VPNSample> previous_;

  std::atomic<std::shared_ptr<const std::string>> response_;
};

}  // namespace marlevo::dashboard
