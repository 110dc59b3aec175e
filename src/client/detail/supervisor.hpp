// Inside the supervisor. How a packet travels:
//
//   uplink:   device reader (one task for the whole run)
//               -> the current session's `up` queue (16; the reader offers
//                  each packet, then waits while the queue is nearly full,
//                  so a burst stays in the kernel instead of being dropped)
//               -> the session's uplink direction -> tunnel
//   downlink: tunnel -> the session's downlink direction
//               -> `down` (handed over, waiting for the writer)
//               -> device writer (one task), which drops packets of a
//                  session that is no longer current
//
// The current session is published under a mutex (currentSession) and read
// by both pumps. Everything that decides (states, timers, backoff, path checks)
// happens on the supervisor loop: the other tasks post events to it and
// never call into the policy's state callback themselves. Tasks share only
// atomics, the event list (under its own lock, never held across a
// suspension) and immutable set-up data.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "client/supervise.hpp"
#include "core/task_group.hpp"
#include "netdev/gateway.hpp"
#include "netdev/pathcheck.hpp"
#include "netdev/probe.hpp"

namespace marlevo::client::detail {

// A one-shot completion that one task awaits.
class Completion {
 public:
  void finish();
  bool finished() const;
  asio::awaitable<void> wait();

 private:
  mutable std::mutex mu_;
  bool done_ = false;
  Signal signal_;
};

// Path verification state of one session.
struct pathHealth {
  // Fired when the session was announced online.
  Context announced = Context::background().child();
  std::atomic<bool> tx{false};       // a packet went up in this window
  std::atomic<bool> rx{false};       // a packet came down in this window
  std::atomic<bool> retried{false};  // the first probe had to be resent
  // The supervisor loop's alone.
  int retries = 0;
  int quiet = 0;
};

struct outboundSession {
  std::uint64_t id = 0;
  std::shared_ptr<netdev::PacketChannel> up;
  // Packets the uplink took from `up` and has not written yet.
  std::atomic<std::size_t> writing{0};
  std::shared_ptr<netdev::gatewayProbe> probe;
  std::shared_ptr<netdev::sessionPathCheck> path;
  std::shared_ptr<pathHealth> health;
};

struct inboundPacket {
  std::uint64_t session = 0;
  carrier::Packet packet;
};

enum class EventKind {
  attemptEnded,
  started,
  ready,
  verdict,
  timer,
  // Level signals, taken from flags rather than the list.
  wake,
  networkChanged,
  checkRequest,
};

struct Event {
  EventKind kind = EventKind::timer;
  std::uint64_t tag = 0;  // the attempt, or the timer generation
  Error err = {};
  Duration uptime{0};
  std::string verdict = {};
  bool requested = false;
};

struct Watch {
  bool wake = false;
  bool network = false;
  bool check = false;
};

struct attempt {
  std::uint64_t id = 0;
  Context ctx = Context::background();
  std::shared_ptr<pathHealth> health;  // under path verification
  Completion done;
  // The supervisor loop's alone.
  bool announced = false;
  bool checkRunning = false;
  std::shared_ptr<Completion> check;
};

// The current session, which the device pumps read on the device's loop.
// A mutex rather than std::atomic<std::shared_ptr>: libstdc++ 12 ends the
// atomic load with a relaxed unlock, so a later store does not happen after
// the load has read the pointer.
class currentSession {
 public:
  std::shared_ptr<outboundSession> load() const {
    std::lock_guard lock(mu_);
    return s_;
  }
  void store(std::shared_ptr<outboundSession> s) {
    std::lock_guard lock(mu_);
    s_.swap(s);
  }
  // Clears it if it still is `s`.
  void clear(const std::shared_ptr<outboundSession>& s) {
    std::shared_ptr<outboundSession> old;
    std::lock_guard lock(mu_);
    if (s_ == s) old.swap(s_);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<outboundSession> s_;
};

class supervisor : public std::enable_shared_from_this<supervisor> {
 public:
  supervisor(asio::any_io_executor ex, Context internal, carrier::EndpointPtr device, std::vector<IPAddr> assigned,
             DialSession dial, RecoveryPolicy policy, Duration minBackoff, Duration maxBackoff);

  // Runs until the internal context ends, then closes the device and waits
  // for every task.
  asio::awaitable<Status> run();
  asio::awaitable<void> shutdown();

  // Device pumps (health.cpp).
  asio::awaitable<Status> readDevice();
  asio::awaitable<Status> writeDevice();
  asio::awaitable<void> runAttempt(std::shared_ptr<attempt> a);
  asio::awaitable<Status> transfer(std::shared_ptr<attempt> a, carrier::EndpointPtr session);

  // Start-up (supervise.cpp).
  Status startPumps();
  Status armStartup();

 private:
  // Events.
  void post(Event e);
  void notify();
  asio::awaitable<std::optional<Event>> next(Watch w);
  // One-shot timers on the injected clock; a stopped or re-armed timer's
  // event is stale and ignored.
  struct timerSlot {
    std::uint64_t tag = 0;
    Context armed = Context::background();
  };
  void arm(timerSlot& t, Duration d);
  void stop(timerSlot& t);
  static bool fired(timerSlot& t, const Event& e);

  // The loop and its waits.
  asio::awaitable<void> loop();
  asio::awaitable<void> blockedForGood(Error err);
  asio::awaitable<bool> tryAdvance(Error err);
  bool startupExtends();
  void report(RecoveryState state, const Error& err = {});
  struct outcome {
    bool fault = false;
    Error err;
    Duration uptime{0};
  };
  asio::awaitable<outcome> awaitAttempt(std::shared_ptr<attempt> a);
  std::shared_ptr<outboundSession> currentOf(const attempt& a) const;
  void startCheck(const std::shared_ptr<attempt>& a, const std::shared_ptr<outboundSession>& os, bool requested);

  // Transfer parts (health.cpp).
  asio::awaitable<Status> uplink(Context done, std::shared_ptr<outboundSession> os, carrier::EndpointPtr session);
  asio::awaitable<Status> downlink(Context done, std::shared_ptr<outboundSession> os, carrier::EndpointPtr session);
  asio::awaitable<void> latency(Context ctx, std::shared_ptr<attempt> a, std::shared_ptr<outboundSession> os);
  void spawn(asio::awaitable<void> task);

  Clock::Duration now() const { return clock_.monotonic().time_since_epoch(); }

  const asio::any_io_executor ex_;
  const Context internal_;
  const carrier::EndpointPtr dev_;
  const std::vector<IPAddr> assigned_;
  const std::unordered_set<IPAddr> allowed_;
  const DialSession dial_;
  const RecoveryPolicy policy_;
  Clock& clock_;
  netdev::ProbePair pair_;

  currentSession current_;
  Channel<inboundPacket> down_{kDownlinkHandoffDepth};

  // Events from the tasks to the loop.
  std::mutex mu_;
  std::deque<Event> events_;
  bool wakePending_ = false;
  bool checkPending_ = false;
  std::optional<Context> networkChange_;
  Signal signal_;
  Registration onEnd_;
  Registration onNetwork_;

  // The loop's own.
  Backoff backoff_;
  std::uint64_t nextTag_ = 0;
  bool startup_ = false;
  Clock::Duration deadline_{0};
  timerSlot startupTimer_;
  timerSlot firstPacketTimer_;
  timerSlot stallTimer_;
  timerSlot backoffTimer_;

  TaskGroup tasks_;
};

}  // namespace marlevo::client::detail
