// The node monitor: two exit instances on one host, "v1" (static peers) and
// "v2" (a lease pool), show their combined VPN figures. Each publishes its
// own figures as "live.json" in its private run-time directory
// (/run/marlevo-dashboard-v1 or -v2, made by the service manager) and reads
// the other's, trusting only a fresh, well-formed file owned by the same
// service user.
//
// The peer instance is expected when the service manager knows its unit:
// a unit file or link in /etc/systemd/system, or the link that enabling the
// packaged unit (installed in /lib/systemd/system) makes in
// /etc/systemd/system/multi-user.target.wants. A package installs both
// units, so an installed but disabled unit does not count.
//
// A lookup that fails for another reason than the unit's absence reuses a
// conclusive answer of the last 15 seconds, and otherwise assumes the peer
// is expected.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "diag/collector.hpp"
#include "hostmetrics/node_file.hpp"

namespace marlevo::hostmetrics {

inline constexpr std::string_view kNodeInstanceVariable = "MARLEVO_DASHBOARD_INSTANCE";
// How old a peer's figures and a cached unit lookup may be.
inline constexpr std::chrono::seconds kNodeFreshness{15};

struct NodeInstance {
  std::string name;
  bool available = false;
};

// The "node" object of the dashboard report.
struct NodeSummary {
  std::optional<std::int64_t> active;
  std::optional<double> rxBps;
  std::optional<double> txBps;
  std::vector<NodeInstance> instances;
};
json::Value encode(const NodeSummary& s);

struct NodeOptions {
  // "v1", "v2", or empty: no monitoring across instances.
  std::string instance;
  std::string runPath = "/run";
  std::string unitPath = "/etc/systemd/system";
  Clock* clock = &systemClock();
};

class NodeMonitor {
 public:
  explicit NodeMonitor(NodeOptions options);

  // A server that leases addresses and issues its own peers expects no
  // other instance.
  void setSingleOwner(bool single) { singleOwner_ = single; }
  const std::string& instance() const { return options_.instance; }

  // This instance's figures, and combined with the peer's when it is
  // expected; publishes this instance's file on the way.
  NodeSummary sample(const diag::VPNSample& local);

 private:
  bool peerExpected(const std::string& peer, SystemTime now);
  void publish(const diag::VPNSample& local) const;
  std::optional<NodeFile> read(const std::string& peer, SystemTime now) const;
  std::string privateDirectory(const std::string& instance) const;

  const NodeOptions options_;
  bool singleOwner_ = false;

  std::mutex mu_;
  std::optional<SystemTime> unitCheck_;  // the last conclusive unit lookup
  bool installed_ = false;
};

// "marlevo-server.service" for "v1", "marlevo-v2.service" for "v2".
std::string_view nodeUnit(std::string_view instance);

// Whether this process is the service of `instance`: an executable named
// "marlevo", in that instance's unit by its control group, or, outside
// either unit, at that instance's install path ("/opt/marlevo-server/bin/
// marlevo"; for "v2" a "current" or "release-*" directory in
// "/opt/marlevo-v2").
bool matchesNodeService(std::string_view instance, std::string_view executable, std::string_view cgroup);

// The monitor of the dashboard of `instance`: across instances only when
// the name is "v1" or "v2", MARLEVO_DASHBOARD_INSTANCE names it, and the
// process is that instance's service; otherwise it reports this instance
// alone, as "local".
std::unique_ptr<NodeMonitor> newNodeMonitor(const std::string& instance);

}  // namespace marlevo::hostmetrics
