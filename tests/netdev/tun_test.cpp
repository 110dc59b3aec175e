// The TUN device on real kernels: each test builds its own network
// namespace, lets the kernel's own stack and ping talk to the device, and
// checks what the device reads and what the kernel accepts from it.

#include "netdev/tun.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include <cstring>

#include <gtest/gtest.h>

#include "netdev/probe.hpp"
#include "netns.hpp"
#include "support.hpp"

namespace marlevo::netdev {
namespace {

using namespace testing;

// The kernel's echo request turned into the reply the peer would send.
carrier::Packet echoReplyTo(std::span<const std::uint8_t> request) {
  std::size_t header = std::size_t(request[0] & 0x0f) * 4;
  std::vector<std::uint8_t> icmp(request.begin() + std::ptrdiff_t(header), request.end());
  icmp[0] = 0;  // echo reply
  icmp[2] = icmp[3] = 0;
  std::uint16_t sum = packet::InternetChecksum(icmp);
  icmp[2] = std::uint8_t(sum >> 8);
  icmp[3] = std::uint8_t(sum);
  auto addrs = packet::Addresses(request);
  return carrier::Packet::copyOf(*packet::Datagram(addrs->destination, addrs->source, 1, icmp));
}

struct TunFixture : ::testing::Test {
  Loop loop;
  std::unique_ptr<NetNamespace> ns;

  void SetUp() override {
    ns = NetNamespace::create();
    MARLEVO_REQUIRE_PRIVILEGE(ns != nullptr, "needs root, /dev/net/tun and network namespaces");
  }

  // Reads one packet, giving up (by closing the device) after `limit`.
  Result<carrier::Packet> readWithin(const carrier::EndpointPtr& dev, std::chrono::milliseconds limit = 10000ms) {
    auto got = loop.spawn(dev->ReadPacket());
    if (!loop.until([&] { return got->has_value(); }, limit)) {
      (void)dev->Close();
      loop.until([&] { return got->has_value(); });
    }
    return std::move(**got);
  }
  Status write(const carrier::EndpointPtr& dev, std::span<const std::uint8_t> p) {
    auto st = loop.spawn(dev->WritePacket(p));
    loop.until([&] { return st->has_value(); });
    return **st;
  }
  void configure(const std::string& ifname, const std::string& cidr) {
    ASSERT_EQ(ns->exec({"ip", "addr", "add", cidr, "dev", ifname}), 0);
    ASSERT_EQ(ns->exec({"ip", "link", "set", ifname, "up"}), 0);
  }

  // The kernel pings the far end through the device (MTU 1400 on our side,
  // 1500 on the kernel's): a 1401-byte request is skipped, the next one is
  // read, and the reply written back reaches ping.
  // `oversized` counts what the device reported dropping.
  void pingThrough(const carrier::EndpointPtr& dev, const std::string& peer, const std::atomic<int>& oversized) {
    pid_t big = ns->start({"ping", "-n", "-c", "1", "-W", "1", "-s", std::to_string(1401 - 28), peer});
    ASSERT_GT(big, 0);
    EXPECT_EQ(waitProcess(big, 10s), 1);  // sent, never answered
    EXPECT_EQ(oversized, 0) << "reported before the device read it";
    pid_t small = ns->start({"ping", "-n", "-c", "1", "-W", "5", peer});
    ASSERT_GT(small, 0);
    Result<carrier::Packet> request = readWithin(dev);
    ASSERT_TRUE(request) << request.error().text();
    ASSERT_EQ(request->size(), 84u);  // 20 + 8 + 56: the small ping, not the big one
    EXPECT_EQ(oversized, 1) << "the big ping's drop was not reported";
    auto addrs = packet::Addresses(request->bytes());
    ASSERT_TRUE(addrs);
    EXPECT_EQ(addrs->destination, ip(peer));
    EXPECT_EQ(request->bytes()[20], 8);  // echo request

    carrier::Packet reply = echoReplyTo(request->bytes());
    auto st = write(dev, reply.bytes());
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(waitProcess(small, 10s), 0) << "ping got no reply";
  }

  // Oversized writes are refused by identity; Close ends a pending read,
  // which waits on the event loop without any handler running meanwhile.
  void refuseAndClose(const carrier::EndpointPtr& dev) {
    std::vector<std::uint8_t> big(1401, 0x45);
    auto st = write(dev, big);
    ASSERT_FALSE(st);
    EXPECT_TRUE(is(st.error(), carrier::errs::packetTooBig()));
    EXPECT_EQ(st.error().text(), "packet exceeds interface MTU");

    auto pending = loop.spawn(dev->ReadPacket());
    loop.settle();
    ASSERT_FALSE(pending->has_value());
    EXPECT_EQ(loop.io.poll(), 0u) << "a pending read must not keep the loop busy";
    ASSERT_TRUE(dev->Close());
    ASSERT_TRUE(loop.until([&] { return pending->has_value(); }));
    EXPECT_TRUE(is((*pending)->error(), marlevo::errs::closed()));
    EXPECT_FALSE(dev->Close());
  }
};

TEST_F(TunFixture, OpenByNameCarriesAPingBothWays) {
  const std::string name = "marlevo-tun-15b";  // 15 bytes: the longest allowed
  std::atomic<int> oversized{0};
  auto dev = ns->inside([&] { return OpenTUN(loop.ex(), name, 1400, [&] { ++oversized; }); });
  ASSERT_TRUE(dev) << dev.error().text();
  EXPECT_EQ(ns->exec({"sh", "-c", "ip -d link show " + name + " | grep -q 'tun type tun pi off'"}), 0)
      << "layer-3 device without packet information";
  configure(name, "10.201.0.1/24");
  pingThrough(*dev, "10.201.0.2", oversized);
  refuseAndClose(*dev);
}

// The gateway probe against the kernel's own stack: the kernel owns the
// gateway address and answers the request with exactly the expected reply.
TEST_F(TunFixture, KernelAnswersTheGatewayProbe) {
  const std::string name = "mlv-probe";
  auto dev = ns->inside([&] { return OpenTUN(loop.ex(), name, 1500); });
  ASSERT_TRUE(dev) << dev.error().text();
  ASSERT_EQ(ns->exec({"sysctl", "-qw", "net.ipv6.conf." + name + ".disable_ipv6=0"}), 0);
  ASSERT_EQ(ns->exec({"ip", "addr", "add", "fd00:201::1/64", "dev", name, "nodad"}), 0);
  configure(name, "10.202.0.1/24");
  for (auto [src, gw] : {std::pair{"10.202.0.9", "10.202.0.1"}, std::pair{"fd00:201::9", "fd00:201::1"}}) {
    auto probe = newGatewayProbe(ip(src), ip(gw));
    ASSERT_TRUE(probe);
    ASSERT_TRUE(write(*dev, probe->request())) << src;
    bool matched = false;
    for (int i = 0; i < 20 && !matched; ++i) {  // skip the kernel's own IPv6 chatter
      auto p = readWithin(*dev, 5000ms);
      ASSERT_TRUE(p) << src << ": " << p.error().text();
      auto addrs = packet::Addresses(p->bytes());
      matched = addrs && probe->isReply(*addrs, p->bytes());
    }
    EXPECT_TRUE(matched) << "no matching echo reply for " << src;
  }
}

// Sends fd over the Unix socket `sock`.
bool sendFD(int sock, int fd) {
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = ctrl;
  msg.msg_controllen = sizeof ctrl;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
  return ::sendmsg(sock, &msg, 0) == 1;
}

int receiveFD(int sock) {
  char byte;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = ctrl;
  msg.msg_controllen = sizeof ctrl;
  if (::recvmsg(sock, &msg, 0) != 1) return -1;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  if (!c || c->cmsg_type != SCM_RIGHTS) return -1;
  int fd;
  std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
  return fd;
}

TEST_F(TunFixture, AdoptsADescriptorOpenedByAnotherProcessInAnotherNamespace) {
  const std::string name = "mlv-adopt";
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The parent process of the real system: opens the device in its
    // namespace, blocking and inheritable, and hands it over.
    int nsfd = ::open(ns->path().c_str(), O_RDONLY);
    if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) ::_exit(2);
    int fd = ::open("/dev/net/tun", O_RDWR);
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (fd < 0 || ::ioctl(fd, TUNSETIFF, &ifr) != 0) ::_exit(3);
    ::_exit(sendFD(sv[1], fd) ? 0 : 4);
  }
  ::close(sv[1]);
  int fd = receiveFD(sv[0]);
  ::close(sv[0]);
  EXPECT_EQ(waitProcess(child, 10s), 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);

  // This thread stays in its own namespace; the device lives in the other.
  std::atomic<int> oversized{0};
  auto dev = AdoptTUN(loop.ex(), fd, 1400, [&] { ++oversized; });
  ASSERT_TRUE(dev) << dev.error().text();
  EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  configure(name, "10.203.0.1/24");
  pingThrough(*dev, "10.203.0.2", oversized);
  refuseAndClose(*dev);
}

// A packet that arrives while the interface is still down is lost, as on
// any link that is down; the device keeps working once it is up.
TEST_F(TunFixture, WritesWhileTheLinkIsDownAreDroppedNotFatal) {
  const std::string name = "mlv-down";
  std::atomic<int> oversized{0};
  auto dev = ns->inside([&] { return OpenTUN(loop.ex(), name, 1400, [&] { ++oversized; }); });
  ASSERT_TRUE(dev) << dev.error().text();
  carrier::Packet reply = carrier::Packet::copyOf(*packet::Datagram(ip("10.204.0.2"), ip("10.204.0.1"), 17, Bytes(12, 1)));
  auto st = write(*dev, reply.bytes());
  EXPECT_TRUE(st) << st.error().text();
  configure(name, "10.204.0.1/24");
  pingThrough(*dev, "10.204.0.2", oversized);
}

TEST_F(TunFixture, AttachRefusedForAnInterfaceThatIsNoTUN) {
  auto dev = ns->inside([&] { return OpenTUN(loop.ex(), "lo", 1500); });
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.error().text(), "attach TUN \"lo\": Invalid argument");
  EXPECT_EQ(systemCode(dev.error()), std::errc::invalid_argument);
}

// Without the device node (hidden by a private mount in a child process).
TEST(OpenTUN, MissingDeviceNode) {
  MARLEVO_REQUIRE_PRIVILEGE(::geteuid() == 0, "needs root for a private mount namespace");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", "/dev/net", "tmpfs", 0, nullptr) != 0) {
      ::_exit(2);
    }
    asio::io_context io;
    auto dev = OpenTUN(io.get_executor(), "mlv-none", 1500);
    std::string text = dev ? "opened" : dev.error().text();
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, std::size_t(n));
  ::close(fds[0]);
  ASSERT_EQ(waitProcess(child, 10s), 0);
  EXPECT_EQ(text, "open /dev/net/tun: No such file or directory");
}

TEST(OpenTUN, ChecksTheNameThenTheMTU) {
  asio::io_context io;
  const std::string mtuError = "MTU must be between 1280 and 65535";
  struct Case {
    std::string name;
    int mtu;
    std::string error;
  } cases[] = {
      {"", 1500, "invalid TUN interface name"},
      {"sixteen-bytes-xx", 1500, "invalid TUN interface name"},
      {".", 1500, "invalid TUN interface name"},
      {"..", 1500, "invalid TUN interface name"},
      {"a/b", 1500, "invalid TUN interface name"},
      {"a:b", 1500, "invalid TUN interface name"},
      {"a%b", 1500, "invalid TUN interface name"},
      {"a b", 1500, "invalid TUN interface name"},
      {"a\tb", 1500, "invalid TUN interface name"},
      {"a\rb", 1500, "invalid TUN interface name"},
      {"a\nb", 1500, "invalid TUN interface name"},
      {std::string("a\0b", 3), 1500, "invalid TUN interface name"},
      {"..", 1, "invalid TUN interface name"},  // the name is checked first
      {"fifteen-bytes-x", 1279, mtuError},
      {"tun0", 65536, mtuError},
      {"tun0", -1, mtuError},
  };
  for (const auto& c : cases) {
    auto dev = OpenTUN(io.get_executor(), c.name, c.mtu);
    ASSERT_FALSE(dev) << c.name;
    EXPECT_EQ(dev.error().text(), c.error) << c.name << " " << c.mtu;
  }
}

TEST(AdoptTUN, RefusesBadDescriptorsAndMTUs) {
  asio::io_context io;
  auto neg = AdoptTUN(io.get_executor(), -1, 1500);
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().text(), "invalid TUN descriptor");

  for (int mtu : {1279, 65536}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto dev = AdoptTUN(io.get_executor(), fds[0], mtu);
    ASSERT_FALSE(dev);
    EXPECT_EQ(dev.error().text(), "invalid TUN MTU");
    EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1) << "the descriptor must be closed";
    ::close(fds[1]);
  }

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  ::close(fds[1]);
  auto gone = AdoptTUN(io.get_executor(), fds[0], 1500);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "Bad file descriptor");

  for (int mtu : {1280, 65535}) {  // the bounds are accepted
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    auto ok = AdoptTUN(io.get_executor(), p[0], mtu);
    EXPECT_TRUE(ok) << mtu;
    ::close(p[1]);
  }
}

}  // namespace
}  // namespace marlevo::netdev
