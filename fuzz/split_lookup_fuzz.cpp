// Any bytes as what the split router reads from outside: a packet from the
// device or the tunnel (its ports), and a DNS query from an application
// whose upstream answers with the rest of the input. The router must
// answer or stay silent, never crash; every answer must parse, carry the
// query's ID, and fit 512 bytes over UDP without EDNS0.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <span>

#include "split/aliases.hpp"
#include "split/resolve.hpp"
#include "split/router.hpp"

using namespace marlevo;
using namespace marlevo::split;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

asio::awaitable<void> run(Resolver& r, Bytes query, Network network) {
  auto got = co_await r.lookup(Context::background(), query, network);
  if (!got) co_return;
  auto m = dns::Message::parse(*got);
  check(m.has_value());
  auto q = dns::Message::parse(query);
  check(q.has_value());
  check(m->header().id == q->header().id && m->header().response);
  if (network == Network::udp) check(got->size() <= dns::UDPPayloadLimit(*q, kUDPCeiling));
}

// The upstream answers with the fuzz input's reply when it matches.
asio::awaitable<Result<Exchanged>> upstream(const Bytes* reply, Bytes q) {
  auto qm = dns::Message::parse(q);
  if (!qm || !parseDNSReply(*reply, *qm)) co_return fail("no reply");
  co_return Exchanged{*reply};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  Ports p = ports(in);
  (void)p;
  if (size < 4) return 0;
  // Two length bytes cut the input into a query and the upstream's reply;
  // the reply gets the query's ID, as a real one would need to.
  std::size_t cut = std::min<std::size_t>(size - 3, (std::size_t(data[0]) << 8) | data[1]);
  Bytes query(data + 3, data + 3 + cut);
  Bytes reply(data + 3 + cut, data + size);
  if (reply.size() >= 2 && query.size() >= 2) {
    reply[0] = query[0];
    reply[1] = query[1];
  }
  const std::uint8_t mode = data[2];

  AddressTable aliases({}, {}, 0);
  Policy policy;
  policy.Domain = [](std::string_view n) { return n.ends_with("ru"); };
  policy.IP = [](const IPAddr& a) { return a.is4() && (a.as4()[0] & 1); };
  Resolver::Hooks h;
  h.exchange = [&reply](Context, Bytes q, Network, IPAddr, bool) { return upstream(&reply, std::move(q)); };
  h.recover = [&reply](Context, Bytes q, IPAddr) { return upstream(&reply, std::move(q)); };
  h.directAnswer = [&](const IPAddr& real, std::uint32_t ttl) -> Result<IPAddr> {
    if (publicTarget(real) && policy.IP(real)) return real;
    return aliases.alias(real, ttl);
  };
  std::vector<IPAddr> tunnel{IPAddr::v4(10, 77, 0, 2)};
  if (mode & 1) tunnel.push_back(*IPAddr::parse("fd77:77::2"));
  Resolver r(policy, {IPAddr::v4(1, 1, 1, 1)}, tunnel, std::move(h));
  asio::io_context io;
  asio::co_spawn(io, run(r, query, (mode & 2) ? Network::tcp : Network::udp), asio::detached);
  io.run();
  return 0;
}
