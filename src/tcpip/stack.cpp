// The stack: the engine on an event loop. Engine calls happen here and in
// the connection and endpoint files; after each one afterEngine() wakes the
// pump, re-arms the timer and hands held SYNs to the forwarder.

#include "tcpip/stack.hpp"

#include <chrono>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>

#include "core/random.hpp"
#include "tcpip/stack_core.hpp"

namespace marlevo::tcpip {

namespace errs {
const Error& reset() {
  static const Error e = Error::make("connection reset by peer");
  return e;
}
const Error& refused() {
  static const Error e = Error::make("connection refused");
  return e;
}
const Error& timedOut() {
  static const Error e = Error::make("connection timed out");
  return e;
}
const Error& messageTooLong() {
  static const Error e = Error::make("message too long");
  return e;
}
}  // namespace errs

StackCore::StackCore(asio::any_io_executor e, const StackOptions& o, EngineOptions eo)
    : ex(e), options(o), timer(e) {
  engine = std::make_unique<Engine>(std::move(eo), *this, now());
}

Time StackCore::now() {
  return Time(std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::steady_clock::now().time_since_epoch())
                  .count());
}

void StackCore::afterEngine() {
  if (engine->outboundSize() > 0) outbound.wake();
  if (!requests.empty()) processRequests();
  rearm();
}

void StackCore::scheduleFlush() {
  if (flushPosted || closed) return;
  flushPosted = true;
  asio::post(ex, [self = shared_from_this()] {
    self->flushPosted = false;
    if (!self->closed) self->flushNow();
  });
}

void StackCore::flushNow() {
  sinceFlush = 0;
  engine->flush(now());
  afterEngine();
}

void StackCore::rearm() {
  if (closed) return;
  auto next = engine->nextTimer();
  if (next && *next < armedAt) timer.cancel();
}

asio::awaitable<void> StackCore::timerLoop() {
  auto self = shared_from_this();
  while (!closed) {
    auto next = engine->nextTimer();
    armedAt = next ? *next : std::numeric_limits<Time>::max();
    if (next) timer.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(*next)));
    else timer.expires_at(std::chrono::steady_clock::time_point::max());
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (closed) break;
    armedAt = std::numeric_limits<Time>::max();
    engine->advance(now());
    flushNow();
  }
}

void StackCore::wakeRoom() {
  if (roomWaiters.empty() || engine->linkFull()) return;
  std::vector<UDPState*> w;
  w.swap(roomWaiters);
  for (UDPState* u : w) u->room.wake();
}

void StackCore::onRequest(ConnID id, const Tuple& t) {
  // Decided after the engine call that reported it: the handler must not
  // call back into the engine.
  requests.emplace_back(id, t);
}

void StackCore::processRequests() {
  auto batch = std::move(requests);
  requests.clear();
  for (auto& [id, t] : batch) {
    if (!engine->alive(id)) continue;
    if (!tcpHandler || closed) {
      engine->refuse(id);
      continue;
    }
    if (inFlight >= maxInFlight) {
      // Silently: the peer's retransmitted SYN asks again later.
      engine->refuse(id, false);
      continue;
    }
    ++inFlight;
    auto rs = std::make_unique<RequestState>(shared_from_this(), id, t);
    engine->setUser(id, rs.get());
    pending.insert(rs.get());
    // The task holds its own copy of the handler, whose captures the
    // handler's coroutine uses.
    auto run = [](TCPHandler h, TCPRequest r) -> asio::awaitable<void> { co_await h(std::move(r)); };
    asio::co_spawn(ex, run(tcpHandler, TCPRequest(std::move(rs))), [](std::exception_ptr) {});
  }
  scheduleFlush();
}

void StackCore::onEvents(void* user, std::uint8_t events, CloseReason reason) {
  static_cast<Watcher*>(user)->onEvents(events, reason);
}

void StackCore::onDatagram(const Tuple& t, std::span<const std::uint8_t> payload) {
  if (closed) return;
  auto it = udp.find(t);
  if (it != udp.end()) {
    it->second->push(payload);
    return;
  }
  if (!udpHandler) return;
  UDPRequest req(*this, t, payload);
  udpHandler(req);
}

void StackCore::onICMP(std::span<const std::uint8_t> packet) {
  if (icmpHandler && !closed) icmpHandler(packet);
}

void StackCore::close() {
  if (closed) return;
  closed = true;
  timer.cancel();
  // Handlers may hold what holds this core.
  tcpHandler = nullptr;
  udpHandler = nullptr;
  icmpHandler = nullptr;
  for (ConnState* c : std::vector<ConnState*>(conns.begin(), conns.end())) c->close(true);
  for (RequestState* r : std::vector<RequestState*>(pending.begin(), pending.end())) {
    r->decided = r->gone = true;
    r->reason = CloseReason::aborted;
    engine->refuse(r->id);
  }
  for (auto& [id, t] : requests) engine->refuse(id);
  requests.clear();
  for (auto& [t, u] : std::unordered_map<Tuple, UDPState*, TupleHash>(udp)) u->close();
  outbound.wake();
  wakeRoom();
  for (UDPState* u : roomWaiters) u->room.wake();
  roomWaiters.clear();
}

// --- Stack.

Result<std::shared_ptr<Stack>> Stack::New(asio::any_io_executor executor, StackOptions o) {
  EngineOptions eo;
  eo.mtu = o.mtu;
  for (const IPAddr& a : o.addresses) {
    Address x = Address::from(a);
    if (!x.valid()) return fail(wrap(errs::invalidOptions(), "invalid address"));
    eo.addresses.push_back(x);
  }
  eo.promiscuous = o.promiscuous;
  eo.spoofing = o.spoofing;
  eo.linkQueue = o.linkQueue;
  eo.maxConnections = o.maxConnections;
  eo.sendBuffer = o.sendBuffer;
  eo.receiveBuffer = o.receiveBuffer;
  eo.receiveBudget = o.receiveBudget;
  eo.congestion = o.congestion;
  std::uint8_t key[8];
  if (auto st = randomBytes(key); !st) return fail(st.error());
  std::memcpy(&eo.secret, key, sizeof key);
  if (auto st = Engine::validate(eo); !st) return fail(st.error());
  auto core = std::make_shared<StackCore>(executor, o, std::move(eo));
  asio::co_spawn(executor, core->timerLoop(), [](std::exception_ptr) {});
  return std::shared_ptr<Stack>(new Stack(std::move(core)));
}

Stack::~Stack() { Close(); }

asio::any_io_executor Stack::executor() const { return core_->ex; }

void Stack::Inject(std::span<const std::uint8_t> packet) {
  StackCore& c = *core_;
  if (c.closed) return;
  c.engine->input(packet, StackCore::now());
  if (++c.sinceFlush >= StackCore::kFlushBatch) c.flushNow();
  else c.scheduleFlush();
  if (!c.requests.empty()) c.processRequests();
}

asio::awaitable<bool> Stack::WaitOutbound() {
  auto core = core_;
  while (!core->closed && core->engine->outboundSize() == 0) co_await core->outbound.wait();
  co_return !core->closed;
}

std::size_t Stack::OutboundCount() const { return core_->closed ? 0 : core_->engine->outboundSize(); }

std::span<const std::uint8_t> Stack::Outbound(std::size_t i) const { return core_->engine->outbound(i); }

void Stack::Release(std::size_t n) {
  StackCore& c = *core_;
  c.engine->release(n);
  if (c.closed) return;
  c.flushNow();
  c.wakeRoom();
}

asio::awaitable<Status> Stack::Pump(Context ctx, PacketSink sink) {
  auto core = core_;
  std::weak_ptr<StackCore> weak = core;
  Registration reg = ctx.onDone([weak] {
    if (auto c = weak.lock()) asio::post(c->ex, [weak] {
        if (auto k = weak.lock()) k->outbound.wake();
      });
  });
  for (;;) {
    if (ctx.done()) co_return fail(ctx.err());
    if (core->closed) co_return fail(marlevo::errs::eof());
    std::size_t n = core->engine->outboundSize();
    if (n == 0) {
      co_await core->outbound.wait();
      continue;
    }
    for (std::size_t i = 0; i < n; ++i) {
      Status st = co_await sink(core->engine->outbound(i));
      if (core->closed) co_return fail(marlevo::errs::eof());
      if (!st) {
        Release(i + 1);
        co_return st;
      }
    }
    Release(n);
  }
}

bool Stack::WriteRaw(std::span<const std::uint8_t> packet) {
  if (core_->closed) return false;
  bool ok = core_->engine->sendRaw(packet);
  core_->afterEngine();
  return ok;
}

void Stack::SetTCPForwarder(std::size_t maxInFlight, TCPHandler handler) {
  core_->tcpHandler = std::move(handler);
  core_->maxInFlight = maxInFlight;
  core_->engine->setListen(core_->tcpHandler != nullptr);
}

void Stack::SetUDPHandler(UDPHandler handler) { core_->udpHandler = std::move(handler); }

void Stack::SetICMPHandler(ICMPHandler handler) { core_->icmpHandler = std::move(handler); }

void Stack::Close() { core_->close(); }

const EngineStats& Stack::Stats() const { return core_->engine->stats(); }

std::size_t Stack::Connections() const { return core_->engine->connections(); }

}  // namespace marlevo::tcpip
