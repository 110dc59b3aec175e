#include <gtest/gtest.h>

#include <netinet/udp.h>

#include <set>
#include <thread>

#include <cstring>

#include "entry/entry.hpp"
#include "support.hpp"

namespace marlevo::entry {
namespace {

using namespace testing;
using asio::ip::udp;

std::string initialV1(std::size_t size = 1200, char tag = 'i') {
  std::string d(size, tag);
  d[0] = char(0xC0);
  d[1] = d[2] = d[3] = 0;
  d[4] = 1;
  return d;
}

// The relay on 127.0.0.1 in front of a UDP socket the test reads.
struct UDPRelay {
  explicit UDPRelay(int limit = kAssociationLimit, Duration idle = kUDPIdleTimeout) : exit(udpSocket()) {
    raiseDescriptorLimit();
    auto sock = bindUDP(relay.executor(), asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    EXPECT_TRUE(sock) << sock.error().text();
    port = sock->local_endpoint().port();
    AddrPort upstream = upstreamAt(portOf(exit.get()));
    relay.start([s = std::make_shared<udp::socket>(std::move(*sock)), upstream, limit, idle](Context ctx) {
      return ServeUDP(ctx, std::move(*s), upstream, limit, idle);
    });
  }

  // A client socket of its own (one association each).
  Fd client() {
    Fd c = udpSocket();
    auto a = loopback(port);
    ::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a));
    return c;
  }
  // The next datagram at the exit and the relay port it came from.
  std::pair<std::string, std::uint16_t> atExit() {
    std::string b(kMaxDatagram, '\0');
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    ssize_t n = ::recvfrom(exit.get(), b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return {"", 0};
    b.resize(std::size_t(n));
    return {b, ntohs(from.sin_port)};
  }
  void reply(std::uint16_t to, std::string_view d) {
    auto a = loopback(to);
    ::sendto(exit.get(), d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }

  Fd exit;
  Running relay;
  std::uint16_t port = 0;
};

std::string receive(const Fd& s) {
  std::string b(kMaxDatagram, '\0');
  ssize_t n = ::recv(s.get(), b.data(), b.size(), 0);
  b.resize(n < 0 ? 0 : std::size_t(n));
  return b;
}

// Sends `d` as datagrams of `segment` bytes in one call (segmentation
// offload), the way QUIC stacks send their runs.
bool sendRun(const Fd& s, std::string_view d, std::uint16_t segment, std::uint16_t port = 0) {
  iovec iov{const_cast<char*>(d.data()), d.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  msghdr m{};
  sockaddr_in to = loopback(port);
  if (port) {
    m.msg_name = &to;
    m.msg_namelen = sizeof(to);
  }
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof(control);
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(segment));
  std::memcpy(CMSG_DATA(c), &segment, sizeof(segment));
  return ::sendmsg(s.get(), &m, 0) == ssize_t(d.size());
}

TEST(UDPRelay, RefusesUpstreamsThatAreNotUnicastAndLimitsBelowOne) {
  struct Case {
    AddrPort upstream;
    int limit;
    Duration idle;
  };
  const Case cases[] = {
      {AddrPort(IPAddr::v4(0, 0, 0, 0), 443), 128, kUDPIdleTimeout},
      {AddrPort(IPAddr::v4(239, 1, 1, 1), 443), 128, kUDPIdleTimeout},
      {AddrPort(IPAddr::v4(192, 0, 2, 1), 0), 128, kUDPIdleTimeout},
      {AddrPort(IPAddr::v4(192, 0, 2, 1), 443), 0, kUDPIdleTimeout},
      {AddrPort(IPAddr::v4(192, 0, 2, 1), 443), 128, Duration::zero()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.upstream.toString());
    Running r;
    auto sock = bindUDP(r.executor(), asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    ASSERT_TRUE(sock);
    r.start([s = std::make_shared<udp::socket>(std::move(*sock)), c](Context ctx) {
      return ServeUDP(ctx, std::move(*s), c.upstream, c.limit, c.idle);
    });
    auto result = r.wait();
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().text(), "UDP entry requires a unicast exit, positive limit and idle timeout");
  }
}

// Only a QUIC Initial opens an association; after that every datagram of
// the sender goes through, whatever it holds, and the upstream's answers
// come back from the relay's port.
TEST(UDPRelay, InitialsOpenAssociationsThatThenCarryAnything) {
  UDPRelay r;
  Fd stranger = r.client();
  Fd quic = r.client();
  // Dropped: too short an Initial, and a Handshake packet, from new senders.
  std::string shortInitial = initialV1(1199, 's');
  std::string handshake = initialV1(1200, 'h');
  handshake[0] = char(0xE0);
  ASSERT_TRUE(sendAll(stranger, shortInitial));
  ASSERT_TRUE(sendAll(stranger, handshake));
  ASSERT_TRUE(sendAll(stranger, "plain"));
  ASSERT_TRUE(sendAll(quic, initialV1()));
  auto [first, via] = r.atExit();
  EXPECT_EQ(first, initialV1()) << "a dropped datagram reached the exit first";
  ASSERT_TRUE(sendAll(quic, "short"));
  std::string big(9000, 'b');
  ASSERT_TRUE(sendAll(quic, big));
  auto [second, via2] = r.atExit();
  EXPECT_EQ(second, "short");
  EXPECT_EQ(r.atExit().first, big);
  EXPECT_EQ(via2, via) << "one association, one upstream socket";

  r.reply(via, "answer");
  EXPECT_EQ(receive(quic), "answer");
  r.reply(via, big);
  EXPECT_EQ(receive(quic), big);

  auto stopped = r.relay.stop();
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(is(stopped->error(), marlevo::errs::canceled()));
}

// Runs of datagrams (one send with segmentation offload) arrive as the
// same datagrams, in order, both ways; a new sender's datagrams before its
// first Initial are dropped, those after it pass.
TEST(UDPRelay, RunsOfDatagramsPassAsTheSameDatagrams) {
  UDPRelay r;
  Fd quic = r.client();
  std::string handshake = initialV1(1200, 'h');
  handshake[0] = char(0xE0);
  const std::string tail(700, 't');
  ASSERT_TRUE(sendRun(quic, handshake + initialV1(1200, 'a') + initialV1(1200, 'b') + tail, 1200));
  auto [first, via] = r.atExit();
  EXPECT_EQ(first, initialV1(1200, 'a')) << "the run did not start at its Initial";
  EXPECT_EQ(r.atExit().first, initialV1(1200, 'b'));
  EXPECT_EQ(r.atExit().first, tail);

  std::string back;
  for (char c : std::string("0123456789")) back += std::string(1300, c);
  ASSERT_TRUE(sendRun(r.exit, back, 1300, via));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(receive(quic), std::string(1300, char('0' + i))) << i;
}

// With the table full the next sender's Initial is dropped; one whose
// association ended for idleness may come back, but only with an Initial.
TEST(UDPRelay, FullTableDropsNewSendersAndIdleAssociationsEnd) {
  constexpr auto idle = 500ms;
  UDPRelay r(kAssociationLimit, idle);
  std::vector<Fd> clients;
  std::set<std::uint16_t> sockets;
  for (int i = 0; i < kAssociationLimit; ++i) {
    clients.push_back(r.client());
    ASSERT_TRUE(sendAll(clients.back(), initialV1(1200, char('A' + i % 26))));
    auto [d, via] = r.atExit();
    ASSERT_EQ(d.size(), 1200u) << i;
    sockets.insert(via);
  }
  EXPECT_EQ(sockets.size(), std::size_t(kAssociationLimit));

  Fd over = r.client();
  ASSERT_TRUE(sendAll(over, initialV1(1200, '!')));
  ASSERT_TRUE(sendAll(clients.front(), "still here"));
  EXPECT_EQ(r.atExit().first, "still here") << "the association over the limit was opened";

  // The first client keeps talking; the upstream keeps answering the second,
  // which sends nothing more: that one ends, the first does not.
  Fd& talker = clients[0];
  Fd& listener = clients[1];
  auto [probe, listenerVia] = std::pair<std::string, std::uint16_t>{};
  ASSERT_TRUE(sendAll(listener, "where"));
  std::tie(probe, listenerVia) = r.atExit();
  ASSERT_EQ(probe, "where");
  auto until = std::chrono::steady_clock::now() + idle * 3;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(sendAll(talker, "t"));
    EXPECT_EQ(r.atExit().first, "t");
    r.reply(listenerVia, "ping");
    std::this_thread::sleep_for(idle / 5);
  }
  ASSERT_TRUE(sendAll(listener, "not an initial"));
  ASSERT_TRUE(sendAll(talker, "marker"));
  EXPECT_EQ(r.atExit().first, "marker") << "the association kept by replies alone is still there";
  ASSERT_TRUE(sendAll(listener, initialV1(1200, 'n')));
  auto [again, newVia] = r.atExit();
  EXPECT_EQ(again, initialV1(1200, 'n'));
  EXPECT_NE(newVia, listenerVia);
}

}  // namespace
}  // namespace marlevo::entry
