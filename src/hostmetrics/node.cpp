#include "hostmetrics/node.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/random.hpp"

namespace marlevo::hostmetrics {

namespace {

constexpr std::string_view kNodeFileName = "live.json";
constexpr std::string_view kWantsDirectory = "multi-user.target.wants";
constexpr std::int64_t kMaxActive = INT32_MAX;

std::string_view peerOf(std::string_view instance) { return instance == "v1" ? "v2" : "v1"; }

bool privateFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0600 && ownedByService(st) &&
         st.st_size <= off_t(kNodeFileLimit);
}

json::Value rate(const std::optional<double>& v) {
  if (!v || !std::isfinite(*v)) return nullptr;
  return *v;
}

// The sum of two rates, when both are known and make sense.
std::optional<double> sum(const std::optional<double>& a, const std::optional<double>& b) {
  if (!a || !b || *a < 0 || *b < 0) return std::nullopt;
  double total = *a + *b;
  if (!std::isfinite(total)) return std::nullopt;
  return total;
}

std::string_view baseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view parentOf(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string_view nodeUnit(std::string_view instance) {
  return instance == "v1" ? "marlevo-server.service" : "marlevo-v2.service";
}

json::Value encode(const NodeSummary& s) {
  boost::json::array instances;
  for (const auto& i : s.instances) {
    json::ObjectWriter w;
    w.put("name", json::Value(i.name)).put("available", i.available);
    instances.push_back(std::move(w).done());
  }
  json::ObjectWriter w;
  w.put("active", s.active ? json::Value(*s.active) : json::Value(nullptr))
      .put("rxBps", rate(s.rxBps))
      .put("txBps", rate(s.txBps))
      .put("instances", json::Value(std::move(instances)));
  return std::move(w).done();
}

NodeMonitor::NodeMonitor(NodeOptions options) : options_(std::move(options)) {}

NodeSummary NodeMonitor::sample(const diag::VPNSample& local) {
  NodeSummary s;
  const std::int64_t own = local.active > std::uint64_t(INT64_MAX) ? -1 : std::int64_t(local.active);
  if (own >= 0) s.active = own;
  s.rxBps = local.rxBps;
  s.txBps = local.txBps;
  s.instances.push_back({options_.instance.empty() ? "local" : options_.instance, true});
  if (options_.instance.empty() || singleOwner_) return s;

  std::lock_guard lock(mu_);
  publish(local);
  const std::string peer(peerOf(options_.instance));
  const SystemTime now = options_.clock->now();
  if (!peerExpected(peer, now)) return s;
  std::optional<NodeFile> theirs = read(peer, now);
  s.instances.push_back({peer, theirs.has_value()});
  std::sort(s.instances.begin(), s.instances.end(),
            [](const NodeInstance& a, const NodeInstance& b) { return a.name < b.name; });
  if (!theirs) {
    s.active.reset();
    s.rxBps.reset();
    s.txBps.reset();
    return s;
  }
  // The reader accepted only a present, non-negative count.
  if (own < 0 || own > kMaxActive || *theirs->active > kMaxActive - own) s.active.reset();
  else s.active = own + *theirs->active;
  s.rxBps = sum(local.rxBps, theirs->rxBps);
  s.txBps = sum(local.txBps, theirs->txBps);
  return s;
}

// The instance's private run-time directory, or "" when it is not a real
// directory of this user with mode 0700 or 0755.
std::string NodeMonitor::privateDirectory(const std::string& instance) const {
  std::string dir = joinPath(options_.runPath, "marlevo-dashboard-" + instance);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !ownedByService(st)) return "";
  mode_t perm = st.st_mode & 07777;
  if (perm != 0700 && perm != 0755) return "";
  return dir;
}

void NodeMonitor::publish(const diag::VPNSample& local) const {
  const std::string dir = privateDirectory(options_.instance);
  if (dir.empty() || local.time.time_since_epoch().count() == 0) return;
  NodeFile f;
  f.instance = options_.instance;
  f.time = local.time;
  if (local.active <= std::uint64_t(INT64_MAX)) f.active = std::int64_t(local.active);
  f.rxBps = local.rxBps;
  f.txBps = local.txBps;
  const std::string text = encodeNodeFile(f);
  if (text.size() > kNodeFileLimit) return;
  auto suffix = randomBytes(8);
  if (!suffix) return;
  const std::string temp = joinPath(dir, ".live-" + hexEncode(*suffix));
  UniqueFD fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return;
  bool written = ::fchmod(fd.get(), 0600) == 0 && ::write(fd.get(), text.data(), text.size()) == ssize_t(text.size());
  bool closed = ::close(fd.release()) == 0;
  if (written && closed) (void)::rename(temp.c_str(), joinPath(dir, kNodeFileName).c_str());
  ::unlink(temp.c_str());
}

std::optional<NodeFile> NodeMonitor::read(const std::string& peer, SystemTime now) const {
  const std::string dir = privateDirectory(peer);
  if (dir.empty()) return std::nullopt;
  const std::string path = joinPath(dir, kNodeFileName);
  struct stat seen {};
  if (::lstat(path.c_str(), &seen) != 0 || !privateFile(seen)) return std::nullopt;
  UniqueFD fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat opened {};
  if (!fd || ::fstat(fd.get(), &opened) != 0 || !privateFile(opened)) return std::nullopt;
  auto text = readAtMost(fd.get(), kNodeFileLimit + 1);
  if (!text || text->size() > kNodeFileLimit) return std::nullopt;
  auto f = decodeNodeFile(*text);
  if (!f || f->version != kNodeFileVersion || f->instance != peer || !f->active || *f->active < 0 || !f->time) {
    return std::nullopt;
  }
  if (*f->time > now || now - *f->time > kNodeFreshness) return std::nullopt;
  if ((f->rxBps && *f->rxBps < 0) || (f->txBps && *f->txBps < 0)) return std::nullopt;
  return std::move(*f);
}

bool NodeMonitor::peerExpected(const std::string& peer, SystemTime now) {
  const std::string unit(nodeUnit(peer));
  const std::string& etc = options_.unitPath;
  struct stat st {};
  int defined = ::lstat(joinPath(etc, unit).c_str(), &st) == 0 ? 0 : errno;
  int enabled = ::lstat(joinPath(etc, std::string(kWantsDirectory) + "/" + unit).c_str(), &st) == 0 ? 0 : errno;
  std::optional<bool> conclusive;
  if (defined == 0 || enabled == 0) {
    conclusive = true;
  } else if (defined == ENOENT && enabled == ENOENT) {
    UniqueFD dir(::open(etc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) conclusive = false;
  }
  if (conclusive) {
    unitCheck_ = now;
    installed_ = *conclusive;
    return installed_;
  }
  if (unitCheck_ && *unitCheck_ <= now && now - *unitCheck_ <= kNodeFreshness) return installed_;
  return true;
}

bool matchesNodeService(std::string_view instance, std::string_view executable, std::string_view cgroup) {
  if (baseName(executable) != "marlevo") return false;
  const std::string_view own = nodeUnit(instance);
  while (!cgroup.empty()) {
    std::string_view line = cgroup.substr(0, cgroup.find('\n'));
    cgroup.remove_prefix(std::min(cgroup.size(), line.size() + 1));
    // hierarchy-ID:controllers:path; the path may itself hold colons.
    auto first = line.find(':');
    if (first == std::string_view::npos) continue;
    auto second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view path = line.substr(second + 1);
    while (true) {
      std::string_view element = path.substr(0, path.find('/'));
      if (element == "marlevo-server.service" || element == "marlevo-v2.service") return element == own;
      if (element.size() == path.size()) break;
      path.remove_prefix(element.size() + 1);
    }
  }
  if (instance == "v1") return executable == "/opt/marlevo-server/bin/marlevo";
  std::string_view release = parentOf(executable);
  std::string_view name = baseName(release);
  return (name == "current" || name.starts_with("release-")) && parentOf(release) == "/opt/marlevo-v2";
}

std::unique_ptr<NodeMonitor> newNodeMonitor(const std::string& instance) {
  NodeOptions options;
  const char* named = std::getenv(std::string(kNodeInstanceVariable).c_str());
  if ((instance == "v1" || instance == "v2") && named && instance == named) {
    char exe[PATH_MAX] = {};
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    auto cgroup = readFile("/proc/self/cgroup");
    if (n > 0 && matchesNodeService(instance, std::string_view(exe, std::size_t(n)), cgroup ? *cgroup : "")) {
      options.instance = instance;
    }
  }
  return std::make_unique<NodeMonitor>(std::move(options));
}

}  // namespace marlevo::hostmetrics
