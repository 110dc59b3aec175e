// The router's DNS connections: the applications' (serveDNS) and its own
// to the resolvers (exchange), over the host network for direct names and
// through the remote wire into the tunnel for the rest.
#include <boost/asio/this_coro.hpp>

#include "dns/dns.hpp"
#include "split/router.hpp"

namespace marlevo::split {

asio::awaitable<void> Router::serveDNS(Context path, MessageConnPtr conn, Network network) {
  Bytes buf(dns::kMaxMessage);
  for (;;) {
    Result<std::size_t> n;
    {
      Context idle = path.withTimeout(kDNSIdle);
      Registration tie = conn->closeOnDone(idle);
      n = co_await conn->read(buf);
    }
    if (!n) break;
    Bytes query(buf.begin(), buf.begin() + std::ptrdiff_t(*n));
    auto response = co_await resolver_->lookup(path, query, network);
    if (!response) continue;
    Status wrote;
    {
      Context limit = path.withTimeout(kDNSWrite);
      Registration tie = conn->closeOnDone(limit);
      wrote = co_await conn->write(*response);
    }
    if (!wrote) break;
  }
  conn->close();
}

asio::awaitable<Result<MessageConnPtr>> Router::tunnelDNS(Context ctx, Network network, IPAddr resolver) {
  AddrPort to(resolver.withoutZone().unmap(), 53);
  if (network == Network::tcp) {
    auto conn = co_await remote_->DialTCP(ctx, to);
    if (!conn) co_return fail(conn.error());
    co_return messagesOver(std::move(*conn));
  }
  auto ep = remote_->DialUDP(to);
  if (!ep) co_return fail(ep.error());
  co_return messagesOver(std::move(*ep));
}

asio::awaitable<Result<Exchanged>> Router::exchange(Context ctx, Bytes query, Network network, IPAddr resolver,
                                                    bool direct) {
  auto parsed = dns::Message::parse(query);
  if (!parsed) co_return fail(parsed.error());
  Context limit = ctx.withTimeout(network == Network::udp ? kUDPExchange : kTCPExchange);
  MessageConnPtr conn;
  if (direct) {
    std::string net = network == Network::udp ? "udp" : "tcp";
    std::string address = AddrPort(resolver, 53).toString();
    auto s = co_await path_.Dial(limit, net, address);
    if (!s) co_return fail(s.error());
    conn = messagesOver(std::move(*s), ex_);
  } else {
    auto c = co_await tunnelDNS(limit, network, resolver);
    if (!c) co_return fail(c.error());
    conn = std::move(*c);
  }
  Registration tie = conn->closeOnDone(limit);
  auto wrote = co_await conn->write(query);
  if (!wrote) co_return fail(wrote.error());
  Bytes reply(dns::kMaxMessage);
  auto n = co_await conn->read(reply);
  conn->close();
  if (!n) co_return fail(n.error());
  reply.resize(*n);
  auto checked = parseDNSReply(reply, *parsed);
  if (!checked) co_return fail(checked.error());
  co_return Exchanged{std::move(reply)};
}

Result<IPAddr> Router::directAnswer(const IPAddr& real, std::uint32_t ttl) {
  if (publicTarget(real) && policy_.IP(real)) return real;
  return aliases_.alias(real, ttl);
}

}  // namespace marlevo::split
