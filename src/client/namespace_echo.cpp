#include "client/namespace_echo.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include <boost/asio/buffer.hpp>
#include <boost/asio/generic/datagram_protocol.hpp>
#include <boost/asio/this_coro.hpp>

namespace marlevo::client {

namespace {

using Protocol = asio::generic::datagram_protocol;

constexpr std::size_t kReplySlack = 128;

Protocol::endpoint endpointOf(const IPAddr& addr, bool v4) {
  if (v4) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    if (addr.is4()) std::memcpy(&sa.sin_addr, addr.data(), 4);
    return Protocol::endpoint(&sa, sizeof sa, IPPROTO_ICMP);
  }
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  if (addr.is6()) std::memcpy(&sa.sin6_addr, addr.data(), 16);
  return Protocol::endpoint(&sa, sizeof sa, IPPROTO_ICMPV6);
}

IPAddr addressOf(const Protocol::endpoint& ep) {
  const sockaddr* sa = ep.data();
  if (sa->sa_family == AF_INET && ep.size() >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::array<std::uint8_t, 4> b;
    std::memcpy(b.data(), &in->sin_addr, 4);
    return IPAddr::v4(b);
  }
  if (sa->sa_family == AF_INET6 && ep.size() >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::array<std::uint8_t, 16> b;
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    return IPAddr::v6(b);
  }
  return {};
}

}  // namespace

asio::awaitable<Result<Bytes>> namespaceEcho(Context ctx, IPAddr target, Bytes message) {
  auto ex = co_await asio::this_coro::executor;
  const bool v4 = !target.valid() || target.is4();
  const std::string listen = v4 ? "listen ip4:icmp 0.0.0.0" : "listen ip6:ipv6-icmp ::";
  Protocol::socket sock(ex);
  boost::system::error_code ec;
  sock.open(Protocol(v4 ? AF_INET : AF_INET6, v4 ? int(IPPROTO_ICMP) : int(IPPROTO_ICMPV6)), ec);
  if (ec) co_return fail(Error::fromSystem(ec, listen));
  sock.bind(endpointOf(IPAddr(), v4), ec);
  if (ec) co_return fail(Error::fromSystem(ec, listen));

  // Ending ctx (or its deadline) cancels the pending send or read.
  CancelScope scope(ctx, ex);
  auto [sec, sent] = co_await sock.async_send_to(asio::buffer(message), endpointOf(target, v4), scope.token());
  (void)sent;
  if (ctx.done()) co_return fail(ctx.err());
  if (sec) co_return fail(Error::fromSystem(sec, "write " + target.toString()));

  Bytes reply(message.size() + kReplySlack);
  Protocol::endpoint from;
  auto [rec, n] = co_await sock.async_receive_from(asio::buffer(reply), from, scope.token());
  if (ctx.done()) co_return fail(ctx.err());
  if (rec) co_return fail(Error::fromSystem(rec, "read"));
  if (addressOf(from).unmap() != target.unmap().withoutZone()) co_return fail("unexpected ICMP source");
  reply.resize(n);
  co_return reply;
}

}  // namespace marlevo::client
