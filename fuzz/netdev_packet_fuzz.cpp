// Arbitrary bytes as packets from the tunnel or the kernel: the router's
// ownership filters and the probe's reply test must never crash, and a
// packet the router accepts must parse.
#include <cstddef>
#include <cstdint>
#include <span>

#include "carrier/endpoint.hpp"
#include "netdev/probe.hpp"
#include "netdev/router.hpp"
#include "packet/packet.hpp"

namespace {

using namespace marlevo;
using namespace marlevo::netdev;

class NullEndpoint final : public carrier::Endpoint {
 public:
  asio::awaitable<Result<carrier::Packet>> ReadPacket() override { co_return fail(marlevo::errs::closed()); }
  asio::awaitable<Status> WritePacket(std::span<const std::uint8_t>) override { co_return Status{}; }
  Status Close() override { return {}; }
};

struct Fixture {
  std::shared_ptr<Router> router;
  std::shared_ptr<gatewayProbe> probe4, probe6;
  Fixture() {
    OwnerTable owners{{"a", {*IPAddr::parse("10.0.0.2"), *IPAddr::parse("fd00::2")}},
                      {"b", {*IPAddr::parse("10.0.0.3")}}};
    router = *NewRouterWithDownlink(std::make_shared<NullEndpoint>(), owners, 128);
    std::uint8_t seed[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    probe4 = newGatewayProbe(*IPAddr::parse("10.0.0.2"), *IPAddr::parse("10.0.0.1"),
                             std::span<const std::uint8_t, 20>(seed));
    probe6 = newGatewayProbe(*IPAddr::parse("fd00::2"), *IPAddr::parse("fd00::1"),
                             std::span<const std::uint8_t, 20>(seed));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture f;
  std::span<const std::uint8_t> p(data, size);
  int slot = f.router->downlinkSlot(p);
  bool up = f.router->uplinkAllowed(0, p) || f.router->uplinkAllowed(1, p);
  if ((slot >= 0 || up) && !packet::Addresses(p)) __builtin_trap();
  (void)f.probe4->matches(p);
  (void)f.probe6->matches(p);
  if (auto a = packet::Addresses(p)) {
    (void)f.probe4->isReply(*a, p);
    (void)f.probe6->isReply(*a, p);
  }
  return 0;
}
