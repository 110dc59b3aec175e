#include "hostmetrics/host.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "core/files.hpp"

namespace marlevo::hostmetrics {

namespace {

constexpr double kSectorBytes = 512;
// Every file read here is a line or a few dozen; /proc/stat and
// /proc/net/route are the longest, and only their start matters for
// the former.
constexpr std::size_t kFileLimit = 256 * 1024;

std::optional<std::string> readSmall(const std::string& path) {
  UniqueFD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  auto text = readAtMost(fd.get(), kFileLimit);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<std::uint64_t> readCounter(const std::string& path) {
  auto text = readSmall(path);
  return text ? parseCounter(*text) : std::nullopt;
}

std::string kernelHostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

// Used and total bytes of the file system at `root`, when they make sense
// and fit.
void diskUse(const std::string& root, Snapshot& s) {
  struct statfs st {};
  if (::statfs(root.c_str(), &st) != 0) return;
  std::uint64_t block = st.f_frsize > 0 ? std::uint64_t(st.f_frsize) : std::uint64_t(st.f_bsize);
  std::uint64_t blocks = st.f_blocks, free = st.f_bfree;
  if (blocks == 0 || free > blocks || block == 0) return;
  std::uint64_t total = 0, used = 0;
  if (__builtin_mul_overflow(block, blocks, &total) || __builtin_mul_overflow(block, blocks - free, &used)) return;
  s.diskTotalBytes = total;
  s.diskUsedBytes = used;
}

template <class T>
json::Value orNull(const std::optional<T>& v) {
  if (!v) return nullptr;
  if constexpr (std::is_floating_point_v<T>) {
    if (!std::isfinite(*v)) return nullptr;
  }
  return json::Value(*v);
}

}  // namespace

json::Value encode(const Snapshot& s) {
  json::ObjectWriter w;
  w.put("hostName", json::Value(s.hostName))
      .put("uptimeSeconds", orNull(s.uptimeSeconds))
      .put("cpuPercent", orNull(s.cpuPercent))
      .put("memoryUsedBytes", orNull(s.memoryUsedBytes))
      .put("memoryTotalBytes", orNull(s.memoryTotalBytes))
      .put("diskUsedBytes", orNull(s.diskUsedBytes))
      .put("diskTotalBytes", orNull(s.diskTotalBytes))
      .put("diskReadBps", orNull(s.diskReadBps))
      .put("diskWriteBps", orNull(s.diskWriteBps))
      .put("diskBusyPercent", orNull(s.diskBusyPercent))
      .put("netInterface", orNull(s.netInterface))
      .put("netRxBps", orNull(s.netRxBps))
      .put("netTxBps", orNull(s.netTxBps));
  return std::move(w).done();
}

Sampler::Sampler(Paths paths, Clock& clock) : paths_(std::move(paths)), clock_(clock) {}

std::unique_ptr<Sampler> New(Clock& clock) { return std::make_unique<Sampler>(Paths{}, clock); }

std::optional<BlockCounters> Sampler::readDisk(Snapshot& s) const {
  diskUse(paths_.root, s);
  struct stat st {};
  if (::stat(paths_.root.c_str(), &st) != 0) return std::nullopt;
  std::string device = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  auto text = readSmall(joinPath(paths_.sys, "dev/block/" + device + "/stat"));
  if (!text) return std::nullopt;
  auto counters = parseBlockStat(*text);
  if (counters) counters->device = std::move(device);
  return counters;
}

std::optional<Sampler::NetworkCounters> Sampler::readNetwork(Snapshot& s) const {
  auto routes = readSmall(joinPath(paths_.proc, "net/route"));
  if (!routes) return std::nullopt;
  auto name = parsePrimaryInterface(*routes);
  if (!name) return std::nullopt;
  const std::string dir = joinPath(paths_.sys, "class/net/" + *name);
  auto type = readCounter(dir + "/type");
  if (!type || (*type != 1 && *type != 32)) return std::nullopt;  // Ethernet, InfiniBand
  struct stat st {};
  if (::stat((dir + "/tun_flags").c_str(), &st) == 0 || errno != ENOENT) return std::nullopt;
  auto index = readCounter(dir + "/ifindex");
  if (!index || *index == 0) return std::nullopt;
  auto rx = readCounter(dir + "/statistics/rx_bytes");
  auto tx = readCounter(dir + "/statistics/tx_bytes");
  if (!rx || !tx) return std::nullopt;
  // The same interface still: not removed and replaced meanwhile.
  auto again = readCounter(dir + "/ifindex");
  if (!again || *again != *index) return std::nullopt;
  s.netInterface = *name;
  return NetworkCounters{*name, *index, *rx, *tx};
}

Snapshot Sampler::Sample() {
  std::lock_guard lock(mu_);
  Snapshot s;
  s.hostName = kernelHostName();
  if (auto text = readSmall(joinPath(paths_.proc, "uptime"))) s.uptimeSeconds = parseUptime(*text);
  if (auto text = readSmall(joinPath(paths_.proc, "meminfo"))) {
    Memory m = parseMeminfo(*text);
    if (m.totalBytes && *m.totalBytes > 0) {
      s.memoryTotalBytes = m.totalBytes;
      if (m.availableBytes && *m.availableBytes <= *m.totalBytes) s.memoryUsedBytes = *m.totalBytes - *m.availableBytes;
    }
  }
  std::optional<CPUCounters> cpu;
  if (auto text = readSmall(joinPath(paths_.proc, "stat"))) cpu = parseCPUStat(*text);
  std::optional<BlockCounters> disk = readDisk(s);
  std::optional<NetworkCounters> net = readNetwork(s);

  auto now = clock_.monotonic();
  if (last_ && now > *last_) {
    double seconds = std::chrono::duration<double>(now - *last_).count();
    if (cpu && cpu_) s.cpuPercent = cpuPercent(*cpu_, *cpu);
    if (disk && disk_ && disk->device == disk_->device && disk->readSectors >= disk_->readSectors &&
        disk->writtenSectors >= disk_->writtenSectors && disk->busyMillis >= disk_->busyMillis) {
      s.diskReadBps = double(disk->readSectors - disk_->readSectors) * kSectorBytes / seconds;
      s.diskWriteBps = double(disk->writtenSectors - disk_->writtenSectors) * kSectorBytes / seconds;
      s.diskBusyPercent = std::min(100.0, double(disk->busyMillis - disk_->busyMillis) / (seconds * 10));
    }
    if (net && net_ && net->name == net_->name && net->ifindex == net_->ifindex && net->rx >= net_->rx &&
        net->tx >= net_->tx) {
      s.netRxBps = double(net->rx - net_->rx) / seconds;
      s.netTxBps = double(net->tx - net_->tx) / seconds;
    }
  }
  last_ = now;
  cpu_ = cpu;
  disk_ = std::move(disk);
  net_ = std::move(net);
  return s;
}

}  // namespace marlevo::hostmetrics
