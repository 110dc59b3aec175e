#include "netdev/bridge.hpp"

#include <unordered_set>

#include "core/encoding.hpp"
#include "netdev/gateway.hpp"
#include "netdev/pair.hpp"
#include "packet/packet.hpp"

namespace marlevo::netdev {

namespace {

using AddressSet = std::unordered_set<IPAddr>;

enum class Side { source, destination };

// Moves packets from `from` to `to`, keeping those whose `side` address is
// in `allowed` (any, when it is empty).
asio::awaitable<Status> forward(Context done, carrier::EndpointPtr from, carrier::EndpointPtr to, const AddressSet& allowed, Side side) {
  for (;;) {
    if (done.done()) co_return Status{};
    auto p = co_await from->ReadPacket();
    if (!p) co_return fail(p.error());
    auto addrs = packet::Addresses(p->bytes());
    if (!addrs) continue;
    if (!allowed.empty() && !allowed.contains(side == Side::source ? addrs->source : addrs->destination)) continue;
    auto st = co_await to->WritePacket(p->bytes());
    if (!st && !is(st.error(), carrier::errs::packetTooBig())) co_return st;
  }
}

}  // namespace

asio::awaitable<Status> Bridge(Context ctx, carrier::EndpointPtr device, carrier::EndpointPtr session,
                               std::vector<IPAddr> assigned) {
  for (const IPAddr& a : assigned) {
    if (!validPeerAddress(a)) {
      (void)device->Close();
      (void)session->Close();
      co_return fail("invalid client tunnel address " + quote(a.toString()));
    }
  }
  const AddressSet allowed(assigned.begin(), assigned.end());
  // (g++ 12: see core/coro.hpp)
  std::function<void()> closer = [device, session] {
    (void)device->Close();
    (void)session->Close();
  };
  PairDirection up = [&](Context done) { return forward(std::move(done), device, session, allowed, Side::source); };
  PairDirection down = [&](Context done) {
    return forward(std::move(done), session, device, allowed, Side::destination);
  };
  Status result = co_await runPair(ctx, std::nullopt, std::move(closer), std::move(up), std::move(down));
  co_return result;
}

}  // namespace marlevo::netdev
