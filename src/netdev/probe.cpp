#include "netdev/probe.hpp"

#include <cstring>

#include "core/random.hpp"
#include "netdev/alarm.hpp"
#include "netdev/constants.hpp"

namespace marlevo::netdev {

namespace {

constexpr std::uint8_t kProtoICMP = 1;
constexpr std::uint8_t kProtoICMPv6 = 58;
constexpr std::uint8_t kEchoRequest4 = 8, kEchoReply4 = 0;
constexpr std::uint8_t kEchoRequest6 = 128, kEchoReply6 = 129;

MARLEVO_SENTINEL(replyWindowOver, "probe reply window over")

using Message = std::array<std::uint8_t, gatewayProbe::kMessageLen>;

// The ICMPv6 pseudo-header (RFC 8200 section 8.1) as a partial sum.
std::uint32_t pseudoHeaderSum(const IPAddr& src, const IPAddr& dst, std::size_t length) {
  std::uint32_t sum = 0;
  for (const IPAddr* a : {&src, &dst}) {
    const std::uint8_t* b = a->data();
    for (int i = 0; i < 16; i += 2) sum += std::uint32_t(b[i] << 8 | b[i + 1]);
  }
  sum += std::uint32_t(length >> 16) + std::uint32_t(length & 0xffff);
  sum += kProtoICMPv6;
  return sum;
}

Message echoMessage(std::uint8_t type, std::span<const std::uint8_t, 20> seed, const IPAddr& src, const IPAddr& dst) {
  Message m{};
  m[0] = type;
  std::memcpy(m.data() + 4, seed.data(), 20);  // identifier, sequence, 16 bytes of data
  std::uint32_t initial = src.is6() ? pseudoHeaderSum(src, dst, m.size()) : 0;
  std::uint16_t sum = packet::InternetChecksum(m, initial);
  m[2] = std::uint8_t(sum >> 8);
  m[3] = std::uint8_t(sum);
  return m;
}

}  // namespace

gatewayProbe::gatewayProbe(IPAddr source, IPAddr gateway, std::vector<std::uint8_t> request, Message reply,
                           Clock& clock)
    : source_(std::move(source)),
      gateway_(std::move(gateway)),
      request_(std::move(request)),
      reply_(reply),
      clock_(clock) {}

bool gatewayProbe::matches(std::span<const std::uint8_t> p) const {
  if (p.empty()) return false;
  std::size_t header;
  if (source_.is4()) {
    if (p.size() < 20 || p[0] >> 4 != 4 || p[9] != kProtoICMP) return false;
    // More-fragments set or a non-zero offset; don't-fragment does not matter.
    if ((p[6] & 0x3f) != 0 || p[7] != 0) return false;
    header = std::size_t(p[0] & 0x0f) * 4;
  } else {
    if (p.size() < 40 || p[0] >> 4 != 6 || p[6] != kProtoICMPv6) return false;
    header = 40;
  }
  if (header > p.size() || p.size() - header != reply_.size()) return false;
  return std::memcmp(p.data() + header, reply_.data(), reply_.size()) == 0;
}

bool gatewayProbe::isReply(const packet::PacketAddresses& addrs, std::span<const std::uint8_t> p) const {
  return addrs.source == gateway_ && addrs.destination == source_ && matches(p);
}

asio::awaitable<void> gatewayProbe::report(Context ctx, ReportFunc fn) {
  auto sentAt = co_await sent_.pop(ctx);
  if (!sentAt) co_return;
  Time start = *sentAt;

  Context wait = ctx.child();
  auto ex = co_await asio::this_coro::executor;
  detail::Alarm alarm(ex, clock_, (start + kProbeReplyWindow) - clock_.monotonic(), wait, replyWindowOver());
  std::optional<std::optional<Time>> got;
  auto r = co_await received_.pop(wait);
  if (r) got = *r;
  alarm.disarm();
  co_await alarm.join();
  wait.cancel();

  if (ctx.done()) co_return;
  // The window closed: a reply may have arrived at the same moment.
  if (!got) got = received_.tryPop();
  if (got && *got) {
    Duration elapsed = **got - start;
    if (elapsed >= Duration::zero() && elapsed <= kProbeReplyWindow) {
      fn(elapsed, true);
      co_return;
    }
  }
  fn(Duration::zero(), false);
}

std::shared_ptr<gatewayProbe> newGatewayProbe(const IPAddr& source, const IPAddr& gateway,
                                              std::span<const std::uint8_t, 20> seed, Clock& clock) {
  if (!source.valid() || source.is4() != gateway.is4() || source.is6() != gateway.is6()) return nullptr;
  IPAddr src = source.withoutZone(), gw = gateway.withoutZone();
  bool v4 = src.is4();
  Message request = echoMessage(v4 ? kEchoRequest4 : kEchoRequest6, seed, src, gw);
  Message reply = echoMessage(v4 ? kEchoReply4 : kEchoReply6, seed, gw, src);
  auto packet = packet::Datagram(src, gw, v4 ? kProtoICMP : kProtoICMPv6, request);
  if (!packet) return nullptr;
  return std::make_shared<gatewayProbe>(std::move(src), std::move(gw), std::move(*packet), reply, clock);
}

std::shared_ptr<gatewayProbe> newGatewayProbe(const IPAddr& source, const IPAddr& gateway, Clock& clock) {
  std::array<std::uint8_t, 20> seed;
  if (!randomBytes(seed)) return nullptr;
  return newGatewayProbe(source, gateway, std::span<const std::uint8_t, 20>(seed), clock);
}

}  // namespace marlevo::netdev
