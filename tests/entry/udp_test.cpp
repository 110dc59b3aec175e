#include <gtest/gtest.h>

#include <set>
#include <thread>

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
