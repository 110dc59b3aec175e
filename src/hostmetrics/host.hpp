// The host sampler: the host's name, uptime, CPU load, memory, root-disk
// use and throughput, and the traffic of its primary network interface,
// read from /proc, /sys and the root file system's statistics.
//
// Rates and the CPU load are differences from the previous sample, so the
// first sample has none, and a counter that went down (or a device or
// interface that changed) skips one rate. Whatever cannot be read or does
// not make sense stays unknown (null in the report); nothing is an error.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "hostmetrics/procfs.hpp"

namespace marlevo::hostmetrics {

// Every figure is optional: none when it could not be measured.
struct Snapshot {
  std::string hostName;  // empty when unavailable
  std::optional<std::uint64_t> uptimeSeconds;
  std::optional<double> cpuPercent;
  std::optional<std::uint64_t> memoryUsedBytes;
  std::optional<std::uint64_t> memoryTotalBytes;
  std::optional<std::uint64_t> diskUsedBytes;
  std::optional<std::uint64_t> diskTotalBytes;
  std::optional<double> diskReadBps;
  std::optional<double> diskWriteBps;
  std::optional<double> diskBusyPercent;
  std::optional<std::string> netInterface;
  std::optional<double> netRxBps;
  std::optional<double> netTxBps;
};

// The "host" object of the dashboard report, keys in the order above.
json::Value encode(const Snapshot& s);

struct Paths {
  std::string root = "/";
  std::string proc = "/proc";
  std::string sys = "/sys";
};

class Sampler {
 public:
  Sampler(Paths paths, Clock& clock);

  // The current figures, and the rates since the previous call.
  Snapshot Sample();

 private:
  struct NetworkCounters {
    std::string name;
    std::uint64_t ifindex = 0;
    std::uint64_t rx = 0;
    std::uint64_t tx = 0;
  };

  std::optional<BlockCounters> readDisk(Snapshot& s) const;
  std::optional<NetworkCounters> readNetwork(Snapshot& s) const;

  const Paths paths_;
  Clock& clock_;

  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> last_;
  std::optional<CPUCounters> cpu_;
  std::optional<BlockCounters> disk_;
  std::optional<NetworkCounters> net_;
};

// The sampler of this host: "/", "/proc" and "/sys".
std::unique_ptr<Sampler> New(Clock& clock = systemClock());

}  // namespace marlevo::hostmetrics
