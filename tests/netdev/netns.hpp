// A network namespace that one test creates and removes, with helpers to
// run commands in it, to act inside it from a thread of this process, and to
// start background processes (ping) there.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace marlevo::netdev::testing {

// Runs argv without a shell; returns the child's pid or -1.
inline pid_t spawnProcess(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// The exit status of pid, waiting up to `limit`; -1 on time-out (then the
// process is killed) or abnormal end.
inline int waitProcess(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

inline int runProcess(const std::vector<std::string>& argv) {
  pid_t pid = spawnProcess(argv);
  return pid < 0 ? -1 : waitProcess(pid, std::chrono::seconds(20));
}

class NetNamespace {
 public:
  // A fresh namespace, or null when this process may not create one.
  static std::unique_ptr<NetNamespace> create() {
    if (::geteuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0) return nullptr;
    static std::atomic<int> counter{0};
    std::string name = "mlvnd-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    if (runProcess({"ip", "netns", "add", name}) != 0) return nullptr;
    std::unique_ptr<NetNamespace> ns(new NetNamespace(name));
    // No IPv6 chatter (router solicitations) on interfaces created later.
    ns->exec({"sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1"});
    ns->exec({"sysctl", "-qw", "net.ipv6.conf.default.disable_ipv6=1"});
    return ns;
  }
  ~NetNamespace() { runProcess({"ip", "netns", "del", name_}); }

  const std::string& name() const { return name_; }
  std::string path() const { return "/run/netns/" + name_; }

  // Runs argv inside the namespace; returns its exit status.
  int exec(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
    return runProcess(argv);
  }
  pid_t start(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
    return spawnProcess(argv);
  }

  // Calls fn on a thread that has joined the namespace (a network namespace
  // belongs to a thread, so the rest of the process stays where it is).
  template <class F>
  auto inside(F fn) -> decltype(fn()) {
    std::optional<decltype(fn())> out;
    std::thread t([&] {
      int fd = ::open(path().c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0) out.emplace(fn());
      if (fd >= 0) ::close(fd);
    });
    t.join();
    if (!out) throw std::runtime_error("cannot enter namespace " + name_);
    return std::move(*out);
  }

 private:
  explicit NetNamespace(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

}  // namespace marlevo::netdev::testing
