// The recovery engine: keeps a packet device connected to an exit for as
// long as the client runs. It owns the device, dials one session at a time,
// moves packets between the device and the current session, optionally
// proves that a new session carries traffic before calling it online,
// watches a running session for silent stalls, and after every loss waits
// a jittered, growing backoff before dialling again.
//
// It knows only a device, the assigned addresses, a dial function and a
// RecoveryPolicy; Maintain (maintain.hpp) adapts it to the client's options.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/netaddr.hpp"
#include "core/timefmt.hpp"
#include "core/channel.hpp"
#include "core/signal.hpp"
#include "carrier/endpoint.hpp"

namespace marlevo::client {

// The states reported through OnState.
using RecoveryState = std::string_view;
inline constexpr RecoveryState kDialing = "dialing";
inline constexpr RecoveryState kOnline = "online";
inline constexpr RecoveryState kOffline = "offline";
inline constexpr RecoveryState kBackoff = "backoff";
inline constexpr RecoveryState kBlocked = "blocked";

// Every time-out and depth of the supervisor, in one place.
inline constexpr Duration kDefaultMinBackoff = std::chrono::milliseconds(250);
inline constexpr Duration kDefaultMaxBackoff = std::chrono::seconds(15);
// Packets move in batches of at most kPumpBatch (a device read may bring a
// whole super-packet, split). Packets from the device wait in the session's
// uplink queue for the session writer; while a batch does not fit, the
// device reader waits, leaving the next packets in the kernel's queue.
inline constexpr std::size_t kPumpBatch = 64;
inline constexpr std::size_t kSessionUplinkDepth = 128;
// Packets from the session wait here for the device writer, which takes
// them as one batch (so that a flow's run becomes one super-packet); while
// a batch does not fit, the session reader waits.
inline constexpr std::size_t kDownlinkHandoffDepth = 128;
// Path verification: the first packet back must come within this, else the
// probe is resent (at most twice).
inline constexpr Duration kFirstPacketWait = std::chrono::seconds(1);
inline constexpr int kFirstPacketResends = 2;
// A running session is judged over windows of this length; three quiet
// windows in a row start a path check.
inline constexpr Duration kStallWindow = std::chrono::seconds(5);
inline constexpr int kQuietWindows = 3;
// With Advance, a start-up attempt gets at most this long before the next
// candidate is tried.
inline constexpr Duration kAdvanceSlice = std::chrono::seconds(12);

// A value means: something happened (the network may have changed, a path
// check is wanted). Capacity one; producers offer without waiting.
struct Wakeup {};
using SignalQueue = Channel<Wakeup>;
using SignalQueuePtr = std::shared_ptr<SignalQueue>;

// Whether the host network is usable, and a one-shot signal (a context that
// ends) for when that may have changed; none means it never changes.
struct NetworkState {
  bool up = true;
  std::optional<Context> changed;
};

using DialSession = std::function<asio::awaitable<Result<carrier::EndpointPtr>>(Context ctx)>;
using StateFunc = std::function<void(RecoveryState state, const Error& err)>;
using PingFunc = std::function<void(Duration elapsed, bool ok)>;
using VerdictFunc = std::function<void(std::string_view verdict)>;
using AdvanceFunc = std::function<asio::awaitable<bool>(Context ctx, Error err)>;

struct RecoveryPolicy {
  // True stops retrying until woken; absent: nothing is permanent.
  std::function<bool(const Error&)> permanent;
  SignalQueuePtr wake;
  // Absent: always up, never changes.
  std::function<NetworkState()> physicalNetwork;
  SignalQueuePtr checkPath;
  VerdictFunc onPathCheck;
  // A session counts as online only after a packet came back through it.
  bool verifyPath = false;
  // Zero: no start-up deadline.
  Duration startupTimeout{0};
  // During start-up, true lets a failure take the ordinary backoff path.
  std::function<bool(const Error&)> retryStartup;
  // During start-up, switches to another candidate; true: dial again at once.
  AdvanceFunc advance;
  std::function<bool()> reserveReady;
  StateFunc onState;
  PingFunc onPing;
  // Zero means kDefaultMinBackoff and kDefaultMaxBackoff.
  Duration minBackoff{0};
  Duration maxBackoff{0};
  // Times every wait; the system clock when null. Must outlive Supervise.
  Clock* clock = nullptr;
  // Where the device reader (on the loop the device was opened on) and the
  // device writer run; the caller's loop for either when empty.
  std::optional<asio::any_io_executor> deviceReaderLoop;
  std::optional<asio::any_io_executor> deviceWriterLoop;
};

// Supervises until ctx ends or a device pump fails, and returns that cause
// (set-up errors are returned at once). The device is closed exactly once
// before Supervise returns, whatever the outcome; every task it started
// has ended by then.
asio::awaitable<Status> Supervise(Context ctx, carrier::EndpointPtr device, std::vector<IPAddr> assigned,
                                  DialSession dial, RecoveryPolicy policy);

// The backoff between dials: the delay is drawn from cur ± cur/4 within the
// bounds, and cur doubles up to max after each draw.
class Backoff {
 public:
  Backoff(Duration min, Duration max) : min_(min), max_(max), cur_(min) {}
  void reset() { cur_ = min_; }
  // The delay after a session that ran `uptime` (zero: none was
  // established); a session that lived at least max resets cur first.
  Duration next(Duration uptime);
  // The range next() draws from, for the current value.
  std::pair<Duration, Duration> range() const;
  Duration current() const { return cur_; }

 private:
  Duration min_, max_, cur_;
};

}  // namespace marlevo::client
