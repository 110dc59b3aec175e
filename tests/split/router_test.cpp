// The router's packet paths against a scripted device: tunnel traffic
// passes untouched, foreign sources are dropped, DNS replies from the
// tunnel never reach the device, a family the tunnel lacks is answered
// "unreachable", a refused direct dial resets the application's SYN
// without a SYN-ACK, and Close is final.
#include "split/router.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/async.hpp"
#include "packet/packet.hpp"
#include "split/icmp.hpp"

namespace marlevo::split {
namespace {

IPAddr ip(std::string_view s) { return *IPAddr::parse(s); }

class FakeDevice final : public carrier::Endpoint {
 public:
  Channel<carrier::Packet> in{64};
  std::mutex mu;
  std::vector<Bytes> written;
  bool closed = false;

  asio::awaitable<Result<carrier::Packet>> ReadPacket() override {
    auto p = co_await in.pop();
    if (!p) co_return fail(marlevo::errs::closed());
    co_return std::move(*p);
  }
  asio::awaitable<Status> WritePacket(std::span<const std::uint8_t> p) override {
    std::lock_guard lock(mu);
    written.emplace_back(p.begin(), p.end());
    co_return Status{};
  }
  Status Close() override {
    closed = true;
    in.close();
    return {};
  }
  std::vector<Bytes> writes() {
    std::lock_guard lock(mu);
    return written;
  }
};

// A transport header with the ports and a valid checksum (TCP: a SYN).
Bytes segment(const IPAddr& src, const IPAddr& dst, std::uint8_t proto, std::uint16_t sport, std::uint16_t dport) {
  Bytes t(proto == 6 ? 20 : 8, 0);
  t[0] = std::uint8_t(sport >> 8), t[1] = std::uint8_t(sport), t[2] = std::uint8_t(dport >> 8), t[3] = std::uint8_t(dport);
  if (proto == 6) {
    t[4] = 1;       // sequence number
    t[12] = 0x50;   // data offset 5
    t[13] = 0x02;   // SYN
    t[14] = 0xff;   // window
  } else {
    t[5] = 8;
  }
  std::uint32_t sum = 0;
  if (src.is4()) {
    for (std::size_t i = 0; i < 4; i += 2) sum += std::uint32_t((src.data()[i] << 8) | src.data()[i + 1]);
    for (std::size_t i = 0; i < 4; i += 2) sum += std::uint32_t((dst.data()[i] << 8) | dst.data()[i + 1]);
    sum += proto + std::uint32_t(t.size());
  } else {
    sum = pseudoSum6(src, dst, t.size()) - kProtocolICMPv6 + proto;
  }
  std::uint16_t c = packet::InternetChecksum(t, sum);
  std::size_t at = proto == 6 ? 16 : 6;
  t[at] = std::uint8_t(c >> 8), t[at + 1] = std::uint8_t(c);
  return *packet::Datagram(src, dst, proto, t);
}

struct RouterPaths : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<FakeDevice> dev = std::make_shared<FakeDevice>();
  std::shared_ptr<Router> router;
  int dials = 0;

  void make(std::vector<IPAddr> tunnel = {ip("10.77.0.2"), ip("fd77:77::2")}) {
    RouterOptions o;
    o.tunnel = std::move(tunnel);
    o.resolvers = {ip("1.1.1.1")};
    o.policy = Policy{[](std::string_view n) { return n.ends_with(".ru"); },
                      [](const IPAddr& a) { return Prefix(ip("5.255.192.0"), 23).contains(a) ||
                                                   Prefix(ip("2a02:6b8::"), 32).contains(a); }};
    o.path.Dial = [this](Context, std::string, std::string) -> asio::awaitable<Result<HostSocket>> {
      ++dials;
      co_return fail("connection refused");
    };
    auto r = Router::New(Context::background(), io.get_executor(), dev, std::move(o));
    ASSERT_TRUE(r) << r.error().text();
    router = *r;
  }
  void TearDown() override {
    if (router) (void)router->Close();
    testing::runUntil(io, [] { return false; }, std::chrono::milliseconds(50));
  }
  void fromApp(const Bytes& p) { ASSERT_TRUE(dev->in.offer(carrier::Packet::copyOf(p))); }
  std::optional<Bytes> toTunnel() {
    auto got = testing::runCo(io, router->ReadPacket(), std::chrono::milliseconds(2000));
    if (!got || !*got) return std::nullopt;
    return Bytes((*got)->bytes().begin(), (*got)->bytes().end());
  }
  bool deviceGets(const std::function<bool(const Bytes&)>& match) {
    return testing::runUntil(io, [&] {
      for (const Bytes& w : dev->writes()) if (match(w)) return true;
      return false;
    }, std::chrono::milliseconds(2000));
  }
};

TEST_F(RouterPaths, TunnelTrafficPassesUntouchedAndForeignSourcesAreDropped) {
  make();
  Bytes foreign = segment(ip("10.9.9.9"), ip("8.8.8.8"), 17, 4000, 443);
  Bytes good = segment(ip("10.77.0.2"), ip("8.8.8.8"), 17, 4000, 443);
  fromApp(foreign);
  fromApp(good);
  EXPECT_EQ(toTunnel(), good);
  EXPECT_EQ(router->counters()[kTunnelPackets], 1u);

  // From the tunnel: a DNS reply (source port 53) is the router's own and
  // never reaches the device; anything else does, as it came.
  Bytes dns = segment(ip("8.8.8.8"), ip("10.77.0.2"), 17, 53, 4000);
  Bytes other = segment(ip("8.8.8.8"), ip("10.77.0.2"), 17, 443, 4000);
  ASSERT_TRUE(testing::runCo(io, router->WritePacket(dns)));
  ASSERT_TRUE(testing::runCo(io, router->WritePacket(other)));
  EXPECT_TRUE(deviceGets([&](const Bytes& w) { return w == other; }));
  for (const Bytes& w : dev->writes()) EXPECT_NE(w, dns);

  // A batch from the tunnel follows the same rule and keeps its order.
  Bytes second = segment(ip("8.8.8.8"), ip("10.77.0.2"), 17, 443, 4001);
  Bytes third = segment(ip("8.8.8.8"), ip("10.77.0.2"), 6, 443, 4002);
  Bytes malformed = {0x45, 0, 0};
  std::vector<carrier::Packet> batch;
  for (const Bytes* b : {&dns, &second, &malformed, &third}) batch.push_back(carrier::Packet::copyOf(*b));
  auto sent = testing::runCo(io, router->WritePackets(batch));
  ASSERT_TRUE(sent && *sent);
  EXPECT_EQ((*sent)->packets, 2u);
  std::vector<Bytes> w = dev->writes();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[1], second);
  EXPECT_EQ(w[2], third);
}

TEST_F(RouterPaths, AFamilyTheTunnelLacksIsUnreachableExceptDirectly) {
  make({ip("10.77.0.2")});
  Bytes p = segment(kDirectOnly6, ip("2606:4700::1"), 6, 40000, 443);
  fromApp(p);
  EXPECT_TRUE(deviceGets([&](const Bytes& w) {
    if (w.size() < 48 || w[6] != 58 || w[40] != 1 || w[41] != 0) return false;
    auto a = packet::Addresses(w);
    if (!a || a->source != kLocalDNS6 || a->destination != kDirectOnly6) return false;
    std::span<const std::uint8_t> msg(w.data() + 40, w.size() - 40);
    return packet::InternetChecksum(msg, pseudoSum6(a->source, a->destination, msg.size())) == 0 &&
           std::equal(p.begin(), p.end(), msg.begin() + 8);
  })) << "ICMPv6 destination unreachable from the local DNS address, quoting the packet";
  EXPECT_EQ(router->counters()[kTunnelPackets], 0u);

  // The same placeholder to a Russian address goes to the local wire: a
  // dial is tried (and refused here).
  fromApp(segment(kDirectOnly6, ip("2a02:6b8::10"), 6, 40001, 443));
  EXPECT_TRUE(testing::runUntil(io, [&] { return dials == 1; }));
}

TEST_F(RouterPaths, ARefusedDirectDialResetsTheSYNWithoutAHandshake) {
  make();
  fromApp(segment(ip("10.77.0.2"), ip("5.255.192.10"), 6, 40000, 80));
  auto tcpFlags = [](const Bytes& w) { return w.size() >= 40 && w[9] == 6 ? int(w[20 + 13]) : -1; };
  EXPECT_TRUE(deviceGets([&](const Bytes& w) { return (tcpFlags(w) & 0x04) != 0; })) << "a reset";
  EXPECT_EQ(dials, 1);
  for (const Bytes& w : dev->writes()) EXPECT_NE(tcpFlags(w) & 0x12, 0x12) << "no SYN-ACK";
  EXPECT_EQ(router->counters()[kDirectTCPFlows], 0u);
}

TEST_F(RouterPaths, CloseIsFinal) {
  make();
  EXPECT_TRUE(router->Close());
  EXPECT_TRUE(router->Close());
  EXPECT_TRUE(dev->closed);
  auto got = testing::runCo(io, router->ReadPacket());
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_TRUE(is(got->error(), marlevo::errs::closed()));
}

TEST(RouterNew, RefusesWhatItCannotRun) {
  asio::io_context io;
  auto dev = std::make_shared<FakeDevice>();
  RouterOptions o;
  o.tunnel = {ip("10.77.0.2")};
  o.resolvers = {ip("1.1.1.1")};
  auto r = Router::New(Context::background(), io.get_executor(), dev, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "split router needs DNS, rules and protected sockets");
  EXPECT_TRUE(dev->closed) << "the device is closed on failure";
  o.policy = Policy{[](std::string_view) { return false; }, [](const IPAddr&) { return false; }};
  o.path.Dial = hostDialer();
  o.resolvers = {ip("192.0.2.53")};
  auto reserved = Router::New(Context::background(), io.get_executor(), std::make_shared<FakeDevice>(), o);
  ASSERT_FALSE(reserved);
  EXPECT_EQ(reserved.error().text(), "reserved split routing address");
}

TEST(Ports, WalksIPv6ExtensionHeaders) {
  Bytes udp = segment(ip("fd77:77::2"), ip("2a02:6b8::1"), 17, 1234, 53);
  Ports p = ports(udp);
  EXPECT_EQ(p.protocol, 17);
  EXPECT_EQ(p.source, 1234);
  EXPECT_EQ(p.destination, 53);
  // A hop-by-hop header (8 bytes) before the UDP header.
  Bytes hbh(udp.begin(), udp.begin() + 40);
  hbh[6] = 0;
  Bytes ext{17, 0, 1, 4, 0, 0, 0, 0};
  hbh.insert(hbh.end(), ext.begin(), ext.end());
  hbh.insert(hbh.end(), udp.begin() + 40, udp.end());
  Ports q = ports(hbh);
  EXPECT_EQ(q.protocol, 17);
  EXPECT_EQ(q.destination, 53);
  // A later IPv6 fragment has no ports; a cut extension header neither.
  Bytes frag(udp.begin(), udp.begin() + 40);
  frag[6] = 44;
  Bytes fh{17, 0, 0, 8, 0, 0, 0, 1};
  frag.insert(frag.end(), fh.begin(), fh.end());
  frag.insert(frag.end(), udp.begin() + 40, udp.end());
  EXPECT_EQ(ports(frag).destination, 0);
  Bytes cut(hbh.begin(), hbh.begin() + 41);
  EXPECT_EQ(ports(cut).protocol, 0);
  // An IPv4 fragment with an offset.
  Bytes v4 = segment(ip("10.77.0.2"), ip("8.8.8.8"), 17, 1, 53);
  v4[7] = 1;
  EXPECT_EQ(ports(v4).destination, 0);
}

}  // namespace
}  // namespace marlevo::split
