// The echo that reaches the host network, in a network namespace of the
// test's own (loopback, and a link on which nothing answers).
#include "client/namespace_echo.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "netdev/netns.hpp"
#include "packet/packet.hpp"
#include "support.hpp"

namespace marlevo::client {
namespace {

using namespace testing;
using netdev::testing::NetNamespace;

Bytes echoRequest(std::string_view data) {
  Bytes m(8 + data.size());
  const std::uint8_t head[] = {8, 0, 0, 0, 0x12, 0x34, 0, 1};
  std::copy(std::begin(head), std::end(head), m.begin());
  std::copy(data.begin(), data.end(), m.begin() + 8);
  std::uint16_t sum = packet::InternetChecksum(m);
  m[2] = std::uint8_t(sum >> 8);
  m[3] = std::uint8_t(sum);
  return m;
}

// Runs one echo on a thread inside `ns`, so its socket lives there.
Result<Bytes> echoInside(NetNamespace& ns, IPAddr target, Bytes message, Duration limit) {
  return ns.inside([&]() -> Result<Bytes> {
    asio::io_context io;
    std::optional<Result<Bytes>> out;
    Context ctx = Context::background().withTimeout(limit);
    asio::co_spawn(io, namespaceEcho(ctx, target, message), [&](std::exception_ptr e, Result<Bytes> r) {
      out = e ? Result<Bytes>(fail("echo threw")) : std::move(r);
    });
    io.run();
    return std::move(*out);
  });
}

TEST(NamespaceEcho, AnswersThroughTheHostNetworkAndKeepsToTheDeadline) {
  auto ns = NetNamespace::create();
  MARLEVO_REQUIRE_PRIVILEGE(ns != nullptr, "needs root and network namespaces");
  ASSERT_EQ(ns->exec({"ip", "link", "set", "lo", "up"}), 0);
  ASSERT_EQ(ns->exec({"sysctl", "-qw", "net.ipv4.ping_group_range=0 2147483647"}), 0);
  // A link whose far end answers nothing, not even ARP.
  ASSERT_EQ(ns->exec({"ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1"}), 0);
  ASSERT_EQ(ns->exec({"ip", "addr", "add", "10.99.0.1/24", "dev", "v0"}), 0);
  ASSERT_EQ(ns->exec({"ip", "link", "set", "v0", "up"}), 0);
  ASSERT_EQ(ns->exec({"ip", "link", "set", "v1", "up"}), 0);

  auto reply = echoInside(*ns, ip("127.0.0.1"), echoRequest("marlevo echo"), 5s);
  ASSERT_TRUE(reply) << reply.error().text();
  ASSERT_EQ(reply->size(), 8u + 12u);
  EXPECT_EQ((*reply)[0], 0);  // echo reply
  EXPECT_EQ(std::string(reply->begin() + 8, reply->end()), "marlevo echo");

  auto silent = echoInside(*ns, ip("10.99.0.2"), echoRequest("nobody"), 200ms);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), marlevo::errs::deadlineExceeded());

  // Without permission for echo sockets the socket error comes back.
  ASSERT_EQ(ns->exec({"sysctl", "-qw", "net.ipv4.ping_group_range=1 0"}), 0);
  auto refused = echoInside(*ns, ip("127.0.0.1"), echoRequest("x"), 1s);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("listen ip4:icmp 0.0.0.0: ")) << refused.error().text();
}

}  // namespace
}  // namespace marlevo::client
