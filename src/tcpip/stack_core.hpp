// The shared state behind a Stack and everything it hands out (private to
// the module): the engine, the timer task, flush scheduling, the waiters of
// connections and endpoints, and the engine's handler that wakes them.
//
// Locking: none. Everything runs on the stack's executor; the only foreign
// threads are those that cancel a Context, and their callbacks post to the
// executor before touching anything here.
#pragma once

#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tcpip/stack.hpp"

namespace marlevo::tcpip {

// One parked coroutine, woken by posting its continuation. A wake with
// nobody parked is lost, so every waiter re-checks its condition in a loop.
class Waiter {
 public:
  using Handler = asio::async_result<asio::use_awaitable_t<>, void()>::handler_type;
  bool waiting() const { return h_.has_value(); }
  asio::awaitable<void> wait() {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](Handler h) { h_.emplace(std::move(h)); }, asio::use_awaitable);
  }
  void wake() {
    if (!h_) return;
    Handler h = std::move(*h_);
    h_.reset();
    asio::post(std::move(h));
  }

 private:
  std::optional<Handler> h_;
};

// Whatever the engine reports events to.
struct Watcher {
  virtual ~Watcher() = default;
  virtual void onEvents(std::uint8_t events, CloseReason reason) = 0;
};

struct ConnState : Watcher {
  ConnState(std::shared_ptr<StackCore> c, ConnID i, const Tuple& t) : core(std::move(c)), id(i), tuple(t) {}
  void onEvents(std::uint8_t events, CloseReason reason) override;
  // Closes (gracefully, or with a reset) and ends every wait.
  void close(bool reset);
  Error failure() const;

  std::shared_ptr<StackCore> core;
  ConnID id;
  Tuple tuple;
  Waiter reader, writer, opener;
  bool established = false;
  bool closed = false;  // by its user
  bool gone = false;    // the engine reported it closed
  CloseReason reason = CloseReason::none;
};

struct RequestState : Watcher {
  RequestState(std::shared_ptr<StackCore> c, ConnID i, const Tuple& t) : core(std::move(c)), id(i), tuple(t) {}
  void onEvents(std::uint8_t events, CloseReason reason) override;

  std::shared_ptr<StackCore> core;
  ConnID id;
  Tuple tuple;
  bool decided = false;
  bool gone = false;
  CloseReason reason = CloseReason::none;
};

struct UDPState {
  static constexpr std::size_t kQueueBytes = 64 * 1024;
  static constexpr std::size_t kQueueDatagrams = 64;

  UDPState(std::shared_ptr<StackCore> c, const Tuple& t) : core(std::move(c)), tuple(t), data(kQueueBytes) {}
  // Queues one datagram; false (dropped) when full.
  bool push(std::span<const std::uint8_t> d);
  void close();

  std::shared_ptr<StackCore> core;
  Tuple tuple;
  ByteRing data;
  std::array<std::uint32_t, kQueueDatagrams> lengths{};
  std::size_t head = 0;
  std::size_t count = 0;
  Waiter reader;
  Waiter room;
  bool closed = false;
};

struct TupleHash {
  std::size_t operator()(const Tuple& t) const { return std::size_t(hashTuple(t, 0x75647073ull)); }
};

struct StackCore : EngineHandler, std::enable_shared_from_this<StackCore> {
  // A flush runs at least every this many injected packets.
  static constexpr std::size_t kFlushBatch = 64;

  StackCore(asio::any_io_executor e, const StackOptions& o, EngineOptions eo);

  static Time now();
  // After any engine call: wake the pump, re-arm the timer, report.
  void afterEngine();
  void scheduleFlush();
  void flushNow();
  void rearm();
  asio::awaitable<void> timerLoop();
  void processRequests();
  void wakeRoom();
  void close();

  void onRequest(ConnID id, const Tuple& t) override;
  void onEvents(void* user, std::uint8_t events, CloseReason reason) override;
  void onDatagram(const Tuple& t, std::span<const std::uint8_t> payload) override;
  void onICMP(std::span<const std::uint8_t> packet) override;

  asio::any_io_executor ex;
  StackOptions options;
  std::unique_ptr<Engine> engine;
  asio::steady_timer timer;
  Time armedAt = std::numeric_limits<Time>::max();
  bool closed = false;
  bool flushPosted = false;
  std::size_t sinceFlush = 0;
  Waiter outbound;
  std::vector<UDPState*> roomWaiters;

  TCPHandler tcpHandler;
  std::size_t maxInFlight = 0;
  std::size_t inFlight = 0;
  std::vector<std::pair<ConnID, Tuple>> requests;  // held SYNs not yet handed over
  UDPHandler udpHandler;
  ICMPHandler icmpHandler;
  std::unordered_map<Tuple, UDPState*, TupleHash> udp;
  std::unordered_set<ConnState*> conns;
  std::unordered_set<RequestState*> pending;
};

}  // namespace marlevo::tcpip
