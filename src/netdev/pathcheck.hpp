// The path check of one tunnel session: does the session still carry
// traffic? A check sends the gateway probe into the session's uplink and
// waits for any downlink packet at all (not only the echo reply): one probe,
// then after 3 s a second one, then after 3 s more the path counts as
// unresponsive.
//
// The downlink task calls received() for every packet it accepts, the
// supervisor starts checks (one at a time), and the latency task sets
// supported; hence the atomics.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "core/clock.hpp"
#include "carrier/packet.hpp"
#include "core/channel.hpp"
#include "netdev/probe.hpp"

namespace marlevo::netdev {

// Verdicts of a path check; the empty string means the check was abandoned
// because its context ended.
inline constexpr std::string_view kPathHealthy = "healthy";
inline constexpr std::string_view kPathUnresponsive = "unresponsive";
inline constexpr std::string_view kPathUnsupported = "unsupported";

using PacketChannel = Channel<carrier::Packet>;
using VerdictChannel = Channel<std::string>;

class sessionPathCheck : public std::enable_shared_from_this<sessionPathCheck> {
 public:
  // `probe` is null when the client has no managed gateway.
  explicit sessionPathCheck(std::shared_ptr<gatewayProbe> probe, Clock& clock = systemClock());

  const std::shared_ptr<gatewayProbe>& probe() const { return probe_; }

  // True once the gateway answered the probe during this session.
  bool supported() const { return supported_.load(); }
  void setSupported(bool v) { supported_.store(v); }

  // Fires the running check's listener, if any: every accepted downlink
  // packet proves the path.
  void received();

  // "unsupported" at once (nothing sent) unless the gateway has answered
  // during this session; otherwise check().
  std::shared_ptr<VerdictChannel> start(asio::any_io_executor executor, const Context& ctx,
                                        std::shared_ptr<PacketChannel> uplink);
  // Installs a fresh listener and runs verify() with the 3 s time-out as its
  // own task; its verdict arrives in the returned channel (capacity one).
  std::shared_ptr<VerdictChannel> check(asio::any_io_executor executor, const Context& ctx,
                                        std::shared_ptr<PacketChannel> uplink);
  // Queues the probe request (waiting while the uplink is full), then waits
  // for the listener ("healthy"), the time-out (the first time: queue the
  // request once more and wait again; the second time: "unresponsive"), or
  // the end of ctx ("").
  asio::awaitable<std::string> verify(Context ctx, std::shared_ptr<PacketChannel> uplink, Context listener,
                                      Clock::Duration timeout);

 private:
  asio::awaitable<void> runCheck(Context ctx, std::shared_ptr<PacketChannel> uplink,
                                 std::shared_ptr<Context> listener, std::shared_ptr<VerdictChannel> out);

  std::shared_ptr<gatewayProbe> probe_;
  Clock& clock_;
  std::atomic<bool> supported_{false};
  // A one-shot signal: a context that received() cancels.
  std::atomic<std::shared_ptr<Context>> listener_;
};

}  // namespace marlevo::netdev
