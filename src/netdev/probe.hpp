// The gateway probe: one ICMP (or ICMPv6) echo exchange between a client's
// tunnel address and the gateway of its own subnet, sent through the tunnel
// to show that the path carries traffic and to measure its latency.
//
// Every tunnel session builds a new probe, so its identifier, sequence and
// data differ between sessions; within a session every retransmission sends
// the identical request.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/clock.hpp"
#include "core/netaddr.hpp"
#include "core/channel.hpp"
#include "packet/packet.hpp"

namespace marlevo::netdev {

class gatewayProbe {
 public:
  using Time = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::nanoseconds;
  // Called at most once with the round-trip time and true, or (0, false).
  using ReportFunc = std::function<void(Duration elapsed, bool ok)>;

  static constexpr std::size_t kMessageLen = 24;

  gatewayProbe(IPAddr source, IPAddr gateway, std::vector<std::uint8_t> request,
               std::array<std::uint8_t, kMessageLen> reply, Clock& clock);

  const IPAddr& source() const { return source_; }
  const IPAddr& gateway() const { return gateway_; }
  // The whole IP packet of the echo request (44 bytes for IPv4, 64 for IPv6).
  std::span<const std::uint8_t> request() const { return request_; }
  // The exact ICMP message expected back, without its IP header.
  std::span<const std::uint8_t> reply() const { return reply_; }
  Clock& clock() const { return clock_; }

  // True when a downlink packet that already parsed, from the gateway to the
  // probe's source, is the expected echo reply: ICMP (not a fragment) or
  // ICMPv6 in the fixed header, whose message equals reply() exactly.
  bool matches(std::span<const std::uint8_t> packet) const;
  // The address test and matches() together.
  bool isReply(const packet::PacketAddresses& addrs, std::span<const std::uint8_t> packet) const;

  // The sender calls markSent just before it writes the request into the
  // session (only the first call counts), and markSendFailed when that write
  // failed, so that report() gives (0, false) at once.
  void markSent(Time t) { (void)sent_.offer(std::move(t)); }
  void markSendFailed() { (void)received_.offer(std::optional<Time>()); }
  // Records the arrival of the reply; only the first one counts.
  void complete(Time t) { (void)received_.offer(std::optional<Time>(t)); }

  // Waits for the send time, then up to 3 s after it for the reply, and calls
  // fn once: (elapsed, true) for a reply within 0..3 s, else (0, false).
  // Nothing is reported when ctx ends first.
  asio::awaitable<void> report(Context ctx, ReportFunc fn);

 private:
  IPAddr source_;
  IPAddr gateway_;
  std::vector<std::uint8_t> request_;
  std::array<std::uint8_t, kMessageLen> reply_;
  Clock& clock_;
  Channel<Time> sent_{1};
  Channel<std::optional<Time>> received_{1};  // nullopt: the request was never sent
};

// A probe from `source` to `gateway` (both of one family) with 20 bytes
// from the system's random source: identifier = bytes 0-1, sequence = 2-3,
// data = 4-19. Null when the messages cannot be encoded.
std::shared_ptr<gatewayProbe> newGatewayProbe(const IPAddr& source, const IPAddr& gateway,
                                              Clock& clock = systemClock());
// The same with the 20 bytes given.
std::shared_ptr<gatewayProbe> newGatewayProbe(const IPAddr& source, const IPAddr& gateway,
                                              std::span<const std::uint8_t, 20> seed, Clock& clock = systemClock());

}  // namespace marlevo::netdev
