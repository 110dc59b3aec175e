// IPv4Sources against the real kernel, inside a network namespace of the
// test's own so the host's flows never show.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "access/conntrack.hpp"

namespace marlevo::access {
namespace {

bool inCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

sockaddr_in sockAddr(const char* ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

struct NamespaceRun {
  std::string setupError;  // the namespace or its flows could not be made
  Result<AddressSet> before = AddressSet{};
  Result<AddressSet> after = AddressSet{};
};

constexpr int kUDPSources = 250;

// In a fresh namespace on a thread of its own: read once before any flow,
// then open a TCP connection to a pool address and UDP flows from many pool
// addresses (enough entries for a dump of several datagrams), and read again.
NamespaceRun runInNamespace(const Prefix& pool) {
  NamespaceRun run;
  if (::unshare(CLONE_NEWNET) != 0) {
    run.setupError = errnoText("unshare(CLONE_NEWNET)");
    return run;
  }
  // Commands forked from this thread inherit its namespace.
  const char* setup =
      "ip link set lo up && ip addr add 10.77.0.9/32 dev lo && ip addr add 10.77.1.1/24 dev lo && "
      "nft 'add table ip marlevo_test; add chain ip marlevo_test out { type filter hook output priority 0; }; "
      "add rule ip marlevo_test out ct state new accept'";
  if (std::system(setup) != 0) {
    run.setupError = std::string("namespace setup failed: ") + setup;
    return run;
  }
  run.before = IPv4Sources(pool);

  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in la = sockAddr("10.77.0.9", 0);
  socklen_t len = sizeof la;
  if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&la), sizeof la) != 0 || ::listen(listener.fd, 4) != 0 ||
      ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&la), &len) != 0) {
    run.setupError = errnoText("listen on 10.77.0.9");
    return run;
  }
  Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in ca = sockAddr("127.0.0.1", 0);
  if (::bind(client.fd, reinterpret_cast<sockaddr*>(&ca), sizeof ca) != 0 ||
      ::connect(client.fd, reinterpret_cast<sockaddr*>(&la), sizeof la) != 0) {
    run.setupError = errnoText("connect to 10.77.0.9");
    return run;
  }
  Fd served(::accept(listener.fd, nullptr, nullptr));

  sockaddr_in sink = sockAddr("127.0.0.1", 9);
  for (int i = 2; i < 2 + kUDPSources; ++i) {
    Fd u(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    std::string src = "10.77.1." + std::to_string(i);
    sockaddr_in sa = sockAddr(src.c_str(), 0);
    if (::bind(u.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::sendto(u.fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&sink), sizeof sink) != 1) {
      run.setupError = errnoText(("UDP from " + src).c_str());
      return run;
    }
  }
  run.after = IPv4Sources(pool);
  return run;
}

TEST(IPv4SourcesKernel, ReportsPoolAddressesOfLiveFlowsInNamespace) {
  if (::geteuid() != 0) {
    if (inCI()) FAIL() << "needs root to create a network namespace";
    GTEST_SKIP() << "needs root to create a network namespace";
  }
  const Prefix pool = *Prefix::parse("10.77.0.0/16");
  NamespaceRun run;
  std::thread([&] { run = runInNamespace(pool); }).join();
  if (!run.setupError.empty()) {
    if (inCI()) FAIL() << run.setupError;
    GTEST_SKIP() << run.setupError;
  }

  ASSERT_TRUE(run.before) << run.before.error().text();
  EXPECT_TRUE(run.before->empty());

  ASSERT_TRUE(run.after) << run.after.error().text();
  AddressSet want{*IPAddr::parse("10.77.0.9")};
  for (int i = 2; i < 2 + kUDPSources; ++i) want.insert(IPAddr::v4(10, 77, 1, static_cast<std::uint8_t>(i)));
  EXPECT_EQ(run.after->size(), want.size());
  for (const IPAddr& a : want) EXPECT_TRUE(run.after->contains(a)) << a.toString();
  EXPECT_FALSE(run.after->contains(*IPAddr::parse("127.0.0.1")));
}

}  // namespace
}  // namespace marlevo::access
