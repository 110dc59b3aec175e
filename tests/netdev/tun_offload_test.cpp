// TUN offloads against real kernels: two namespaces, each with its own TUN
// device, joined by a pump that moves batches between the devices, and the
// kernel's own TCP and UDP sockets at both ends. Data must arrive intact in
// both directions, through super-packets that the reading device splits and
// the writing device coalesces, and also when one end is a plain device.
#include "netdev/tun.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <arpa/inet.h>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "netns.hpp"
#include "support.hpp"

namespace marlevo::netdev {
namespace {

using namespace testing;

constexpr int kMTU = 1280;
constexpr int kPort = 7777;

struct Side {
  std::unique_ptr<NetNamespace> ns;
  carrier::EndpointPtr dev;
  std::string addr;
};

TUNMode modeOf(const carrier::EndpointPtr& dev) { return dynamic_cast<TUNDevice&>(*dev).mode(); }
TUNStats statsOf(const carrier::EndpointPtr& dev) { return dynamic_cast<TUNDevice&>(*dev).stats(); }

// Moves batches from one device to the other until either closes.
asio::awaitable<void> pump(carrier::EndpointPtr from, carrier::EndpointPtr to) {
  std::vector<carrier::Packet> batch;
  for (;;) {
    batch.clear();
    if (!co_await carrier::readBatch(*from, batch, 64)) co_return;
    if (!co_await carrier::writeBatch(*to, batch)) co_return;
  }
}

sockaddr_storage addressOf(const std::string& text, int port, socklen_t& len) {
  sockaddr_storage ss{};
  if (text.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(std::uint16_t(port));
    inet_pton(AF_INET6, text.c_str(), &a->sin6_addr);
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(std::uint16_t(port));
    inet_pton(AF_INET, text.c_str(), &a->sin_addr);
    len = sizeof(sockaddr_in);
  }
  return ss;
}

int boundSocket(const std::string& addr, int type) {
  socklen_t len;
  sockaddr_storage ss = addressOf(addr, kPort, len);
  int fd = ::socket(ss.ss_family, type | SOCK_CLOEXEC, 0);
  int big = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return -1;
  if (type == SOCK_STREAM && ::listen(fd, 4) != 0) return -1;
  return fd;
}

std::uint8_t patternAt(std::size_t i) { return std::uint8_t(i * 131 + (i >> 11)); }

// Sends `bytes` of the pattern over TCP to `peer` from a socket made in the
// sender's namespace; returns after the peer has read it all.
void sendTCP(int fd, const std::string& peer, std::size_t bytes) {
  socklen_t len;
  sockaddr_storage ss = addressOf(peer, kPort, len);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return;
  std::vector<std::uint8_t> chunk(256 * 1024);
  for (std::size_t sent = 0; sent < bytes;) {
    std::size_t n = std::min(chunk.size(), bytes - sent);
    for (std::size_t i = 0; i < n; ++i) chunk[i] = patternAt(sent + i);
    ssize_t w = ::send(fd, chunk.data(), n, MSG_NOSIGNAL);
    if (w <= 0) return;
    sent += std::size_t(w);
  }
  ::shutdown(fd, SHUT_WR);
  char c;
  (void)::recv(fd, &c, 1, 0);
}

// Reads one connection to its end; the number of bytes that matched the
// pattern, in order, or -1 at the first that did not.
long receiveTCP(int listener) {
  int fd = ::accept(listener, nullptr, nullptr);
  if (fd < 0) return -1;
  std::vector<std::uint8_t> buf(256 * 1024);
  long got = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[std::size_t(i)] != patternAt(std::size_t(got) + std::size_t(i))) {
        ::close(fd);
        return -1;
      }
    }
    got += n;
  }
  ::close(fd);
  return got;
}

struct OffloadCase {
  std::string name;
  bool v6 = false;
  bool udp = false;
  bool plainPeer = false;  // the second device opened without offloads
};

class TunOffload : public ::testing::TestWithParam<OffloadCase> {
 protected:
  Loop loop;
  Side a, b;

  void SetUp() override {
    a.ns = NetNamespace::create();
    b.ns = NetNamespace::create();
    MARLEVO_REQUIRE_PRIVILEGE(a.ns && b.ns, "needs root, /dev/net/tun and network namespaces");
    const OffloadCase& c = GetParam();
    a.addr = c.v6 ? "fd00:206::1" : "10.206.0.1";
    b.addr = c.v6 ? "fd00:206::2" : "10.206.0.2";
    auto da = a.ns->inside([&] { return OpenTUN(loop.ex(), "mlv-off-a", kMTU); });
    ASSERT_TRUE(da) << da.error().text();
    a.dev = *da;
    if (c.plainPeer) {
      int fd = b.ns->inside([] {
        int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        ifreq ifr{};
        std::strcpy(ifr.ifr_name, "mlv-off-b");
        ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
        return fd >= 0 && ::ioctl(fd, TUNSETIFF, &ifr) == 0 ? fd : -1;
      });
      ASSERT_GE(fd, 0);
      auto db = AdoptTUN(loop.ex(), fd, kMTU);
      ASSERT_TRUE(db) << db.error().text();
      b.dev = *db;
    } else {
      auto db = b.ns->inside([&] { return OpenTUN(loop.ex(), "mlv-off-b", kMTU); });
      ASSERT_TRUE(db) << db.error().text();
      b.dev = *db;
    }
    for (Side* s : {&a, &b}) {
      std::string name = s == &a ? "mlv-off-a" : "mlv-off-b";
      if (c.v6) {
        ASSERT_EQ(s->ns->exec({"sysctl", "-qw", "net.ipv6.conf." + name + ".disable_ipv6=0"}), 0);
        ASSERT_EQ(s->ns->exec({"ip", "addr", "add", s->addr + "/64", "dev", name, "nodad"}), 0);
      } else {
        ASSERT_EQ(s->ns->exec({"ip", "addr", "add", s->addr + "/24", "dev", name}), 0);
      }
      ASSERT_EQ(s->ns->exec({"ip", "link", "set", name, "mtu", std::to_string(kMTU), "up"}), 0);
    }
    loop.spawn(pump(a.dev, b.dev));
    loop.spawn(pump(b.dev, a.dev));
  }

  void TearDown() override {
    for (Side* s : {&a, &b}) {
      if (s->dev) (void)s->dev->Close();
    }
    loop.settle();
  }
};

TEST_P(TunOffload, CarriesDataIntactBothWays) {
  const OffloadCase& c = GetParam();
  EXPECT_GT(modeOf(a.dev).vnetHeader, 0u);
  EXPECT_TRUE(modeOf(a.dev).tso);
  EXPECT_EQ(modeOf(b.dev).vnetHeader > 0, !c.plainPeer);

  if (!c.udp) {
    constexpr std::size_t kBytes = 12 << 20;
    int listenA = a.ns->inside([&] { return boundSocket(a.addr, SOCK_STREAM); });
    int listenB = b.ns->inside([&] { return boundSocket(b.addr, SOCK_STREAM); });
    int toB = a.ns->inside([&] { return ::socket(c.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    int toA = b.ns->inside([&] { return ::socket(c.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    ASSERT_GE(listenA, 0);
    ASSERT_GE(listenB, 0);
    std::atomic<long> atB{-2}, atA{-2};
    std::thread rb([&] { atB = receiveTCP(listenB); });
    std::thread ra([&] { atA = receiveTCP(listenA); });
    std::thread sa([&] { sendTCP(toB, b.addr, kBytes); });
    std::thread sb([&] { sendTCP(toA, a.addr, kBytes); });
    bool done = loop.until([&] { return atA != -2 && atB != -2; }, 30000ms);
    if (!done) {
      for (int fd : {toA, toB, listenA, listenB}) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto* t : {&rb, &ra}) t->join();
    loop.until([&] { return false; }, 50ms);  // lets the final ACKs through
    for (int fd : {toA, toB}) ::shutdown(fd, SHUT_RDWR);
    for (auto* t : {&sa, &sb}) t->join();
    for (int fd : {toA, toB, listenA, listenB}) ::close(fd);
    ASSERT_TRUE(done) << "transfer timed out";
    EXPECT_EQ(atB.load(), long(kBytes));
    EXPECT_EQ(atA.load(), long(kBytes));
  } else {
    // UDP segmentation offload from the kernel's socket, 50 datagrams per
    // send; each datagram is numbered.
    constexpr int kSends = 20, kPerSend = 50, kSize = 1200;
    int rx = b.ns->inside([&] { return boundSocket(b.addr, SOCK_DGRAM); });
    int tx = a.ns->inside([&] { return ::socket(c.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    ASSERT_GE(rx, 0);
    int seg = kSize;
    ASSERT_EQ(::setsockopt(tx, SOL_UDP, UDP_SEGMENT, &seg, sizeof seg), 0);
    std::atomic<int> received{0}, wrong{0};
    std::thread r([&] {
      std::vector<std::uint8_t> buf(2048);
      timeval tv{5, 0};
      ::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      while (received < kSends * kPerSend) {
        ssize_t n = ::recv(rx, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        std::uint32_t seq;
        std::memcpy(&seq, buf.data(), 4);
        bool ok = n == kSize;
        for (int i = 4; ok && i < kSize; ++i) ok = buf[std::size_t(i)] == patternAt(seq + std::size_t(i));
        if (!ok) ++wrong;
        ++received;
      }
    });
    std::thread s([&] {
      socklen_t len;
      sockaddr_storage to = addressOf(b.addr, kPort, len);
      std::vector<std::uint8_t> buf(kSize * kPerSend);
      for (int k = 0; k < kSends; ++k) {
        for (int d = 0; d < kPerSend; ++d) {
          std::uint32_t seq = std::uint32_t(k * kPerSend + d);
          std::uint8_t* p = buf.data() + d * kSize;
          std::memcpy(p, &seq, 4);
          for (int i = 4; i < kSize; ++i) p[i] = patternAt(seq + std::size_t(i));
        }
        (void)::sendto(tx, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&to), len);
        std::this_thread::sleep_for(2ms);
      }
    });
    bool done = loop.until([&] { return received == kSends * kPerSend; }, 20000ms);
    s.join();
    ::shutdown(rx, SHUT_RDWR);
    r.join();
    ::close(rx);
    ::close(tx);
    EXPECT_TRUE(done) << received << " of " << kSends * kPerSend << " datagrams";
    EXPECT_EQ(wrong, 0);
  }
  TUNStats sa = statsOf(a.dev), sb = statsOf(b.dev);
  EXPECT_GT(sa.superReads, 0u) << "the kernel handed over no super-packet";
  EXPECT_GT(sa.splitPackets, sa.superReads);
  if (!c.plainPeer && (!c.udp || modeOf(b.dev).uso)) {
    EXPECT_GT(sb.superWrites, 0u) << "nothing was coalesced";
    EXPECT_GT(sb.coalescedPackets, sb.superWrites);
  }
  EXPECT_EQ(sa.malformedDrops + sb.malformedDrops, 0u);
}

INSTANTIATE_TEST_SUITE_P(Netdev, TunOffload,
                         ::testing::Values(OffloadCase{"tcp4"}, OffloadCase{"tcp6", true},
                                           OffloadCase{"udp4", false, true}, OffloadCase{"udp6", true, true},
                                           OffloadCase{"tcp4_plain_peer", false, false, true},
                                           OffloadCase{"udp4_plain_peer", false, true, true}),
                         [](const auto& info) { return info.param.name; });

TEST(TunModes, OpenedDevicesNegotiateOffloadsAndQueuesUnlessPlainIsAsked) {
  auto ns = NetNamespace::create();
  MARLEVO_REQUIRE_PRIVILEGE(ns != nullptr, "needs root, /dev/net/tun and network namespaces");
  Loop l1, l2, l3;
  std::vector<asio::any_io_executor> exs = {l1.ex(), l2.ex(), l3.ex()};
  auto queues = ns->inside([&] { return OpenTUNQueues(exs, "mlv-mq", kMTU); });
  ASSERT_TRUE(queues) << queues.error().text();
  ASSERT_EQ(queues->size(), 3u);
  for (const auto& q : *queues) {
    TUNMode m = modeOf(q);
    EXPECT_EQ(m.vnetHeader, 12u);
    EXPECT_TRUE(m.tso);
    EXPECT_TRUE(m.multiQueue);
  }
  EXPECT_EQ(ns->exec({"sh", "-c", "ip -d link show mlv-mq | grep -q 'multi_queue'"}), 0);
  for (const auto& q : *queues) (void)q->Close();

  ::setenv("MARLEVO_TUN_PLAIN", "1", 1);
  auto plain = ns->inside([&] { return OpenTUNQueues(exs, "mlv-plain", kMTU); });
  ::unsetenv("MARLEVO_TUN_PLAIN");
  ASSERT_TRUE(plain) << plain.error().text();
  ASSERT_EQ(plain->size(), 1u);
  EXPECT_EQ(modeOf(plain->front()).vnetHeader, 0u);
  EXPECT_FALSE(modeOf(plain->front()).tso);
}

}  // namespace
}  // namespace marlevo::netdev
