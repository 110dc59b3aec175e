// The packet router.
//
// Downlink, device to sessions (one reader per device queue, never waits):
//   1. readDevice takes a batch from its queue of the TUN device (a
//      super-packet arrives split).
//   2. downlinkSlot finds the slot that owns each packet's destination; a
//      packet that does not parse, goes to no tunnel address, or comes from
//      one, is dropped.
//   3. deliver offers them, under one lock, to their sessions' `out` queues
//      without waiting; a full queue drops and counts, a slot without a
//      session drops. A session's writer wakes once per batch.
//   4. writeSession (one per session) takes what is queued, up to a batch,
//      and writes it to the session in one call.
//
// Uplink, sessions to device (one reader per session, one writer per queue):
//   1. readSession takes a batch from the session's endpoint.
//   2. uplinkAllowed keeps a packet only from the session's own address to a
//      valid peer address that is not a tunnel address.
//   3. It waits for room in the session's `up` queue, which throttles a
//      client that outruns the device.
//   4. schedule links the session into its queue's ready ring, at the end of
//      the current cycle, and wakes that queue's writer.
//   5. writeDevice takes one packet from the ring's head session at a time
//      (takeUplink), moving the head on, until the batch is full or the ring
//      empty, and writes the batch into its queue in one call, where runs of
//      one flow become super-packets; so sessions are served one packet per
//      turn in the order they became ready.
//
// A session is served on the loop of the queue it writes to whenever the
// caller runs it there: then its packets never change threads in the
// router.
//
// Locking: mu_ guards the session table, the ready rings and the stop flags.
// It is held only for map lookups, ring updates and non-blocking queue
// operations, and never across a suspension. Packets are moved, never
// copied, from reader to writer.

#include "netdev/router.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/encoding.hpp"
#include "netdev/constants.hpp"
#include "netdev/gateway.hpp"
#include "packet/packet.hpp"

namespace marlevo::netdev {

namespace errs {
const Error& routerNeedsPeers() {
  static const Error e = Error::make("router requires a device and at least one peer");
  return e;
}
const Error& downlinkDepthInvalid() {
  static const Error e = Error::make("downlink queue depth must be positive");
  return e;
}
const Error& peerIncomplete() {
  static const Error e = Error::make("peer requires an identity and at least one address");
  return e;
}
const Error& routerAlreadyStarted() {
  static const Error e = Error::make("router already started");
  return e;
}
const Error& unknownPeer() {
  static const Error e = Error::make("unknown peer");
  return e;
}
const Error& peerActive() {
  static const Error e = Error::make("peer already has an active session");
  return e;
}
}  // namespace errs

struct Router::queue {
  carrier::EndpointPtr dev;
  std::optional<asio::any_io_executor> loop;
  Signal wake;              // wakes the writer; room for one signal
  session* ready = nullptr; // head of the ring of sessions with uplink packets (under mu_)
};

struct Router::session {
  session(int slot, queue* q, carrier::EndpointPtr ep, const RouterOptions& o)
      : slot(slot), q(q), ep(std::move(ep)), out(std::size_t(o.downlinkDepth)), up(o.uplinkDepth) {}

  const int slot;
  queue* const q;
  const carrier::EndpointPtr ep;
  Channel<carrier::Packet> out;  // downlink: device reader -> session writer
  Channel<carrier::Packet> up;   // uplink: session reader -> device writer
  std::shared_ptr<std::atomic<std::uint64_t>> downlinkDrops;
  // Ring links, guarded by the router's mu_; both null outside the ring.
  session* next = nullptr;
  session* prev = nullptr;
};

// ---- Construction -----------------------------------------------------------

Router::Router(std::vector<DeviceQueue> queues, RouterOptions options)
    : options_(options), done_(Context::background().child()) {
  for (DeviceQueue& dq : queues) {
    auto q = std::make_unique<queue>();
    q->dev = std::move(dq.device);
    q->loop = std::move(dq.loop);
    queues_.push_back(std::move(q));
  }
}

Router::~Router() = default;

Result<std::shared_ptr<Router>> NewRouterWithDownlink(carrier::EndpointPtr device, const OwnerTable& owners,
                                                      int downlinkDepth) {
  RouterOptions o;
  o.downlinkDepth = downlinkDepth;
  std::vector<DeviceQueue> queues;
  queues.push_back({std::move(device), std::nullopt});
  return NewRouter(std::move(queues), owners, o);
}

Result<std::shared_ptr<Router>> NewRouter(std::vector<DeviceQueue> queues, const OwnerTable& owners,
                                          RouterOptions options) {
  bool devices = !queues.empty();
  for (const DeviceQueue& q : queues) devices = devices && q.device;
  if (!devices || owners.empty()) return fail(errs::routerNeedsPeers());
  if (options.downlinkDepth < 1) return fail(errs::downlinkDepthInvalid());
  options.uplinkDepth = std::max<std::size_t>(options.uplinkDepth, 1);
  options.batch = std::max<std::size_t>(options.batch, 1);
  std::shared_ptr<Router> r(new Router(std::move(queues), options));
  for (const auto& [name, addrs] : owners) {
    if (name.empty() || addrs.empty()) return fail(errs::peerIncomplete());
    int slot = int(r->names_.size());
    r->names_.push_back(name);
    r->known_.emplace(name, slot);
    for (const IPAddr& a : addrs) {
      if (!validPeerAddress(a)) return fail("invalid peer tunnel address " + quote(a.toString()));
      if (!r->owners_.emplace(a, slot).second) return fail("duplicate tunnel address " + a.toString());
    }
  }
  r->active_.assign(r->names_.size(), nullptr);
  return r;
}

// ---- Filters ------------------------------------------------------------------

int Router::downlinkSlot(std::span<const std::uint8_t> packet) const {
  auto addrs = packet::Addresses(packet);
  if (!addrs) return -1;
  auto dst = owners_.find(addrs->destination);
  if (dst == owners_.end()) return -1;
  // Tunnel to tunnel, even when the kernel routes it back into the device.
  if (owners_.contains(addrs->source)) return -1;
  return dst->second;
}

bool Router::uplinkAllowed(int slot, std::span<const std::uint8_t> packet) const {
  auto addrs = packet::Addresses(packet);
  if (!addrs) return false;
  auto src = owners_.find(addrs->source);
  if (src == owners_.end() || src->second != slot) return false;
  return validPeerAddress(addrs->destination) && !owners_.contains(addrs->destination);
}

// ---- Downlink -----------------------------------------------------------------

asio::awaitable<Status> Router::readDevice(queue* q, Context done) {
  std::vector<carrier::Packet> batch;
  batch.reserve(options_.batch);
  for (;;) {
    batch.clear();
    auto st = co_await carrier::readBatch(*q->dev, batch, options_.batch);
    if (!st) co_return st;
    deliver(batch);
    if (done.done()) co_return Status{};
  }
}

void Router::deliver(std::vector<carrier::Packet>& batch) {
  // The filters need no lock; the table and the queues do, once per batch.
  thread_local std::vector<int> slots;
  slots.clear();
  for (const carrier::Packet& p : batch) slots.push_back(downlinkSlot(p.bytes()));
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (slots[i] < 0) continue;
    session* s = active_[std::size_t(slots[i])];
    if (!s) continue;
    if (!s->out.offer(std::move(batch[i])) && s->downlinkDrops) {
      s->downlinkDrops->fetch_add(1, std::memory_order_relaxed);
    }
  }
}

asio::awaitable<Status> Router::writeSession(session* s, Context) {
  std::vector<carrier::Packet> batch;
  batch.reserve(options_.batch);
  for (;;) {
    batch.clear();
    bool got = co_await s->out.popSome(batch, options_.batch);
    if (!got) co_return Status{};  // stopped
    auto st = co_await carrier::writeBatch(*s->ep, batch);
    if (!st) co_return fail(st.error());
  }
}

// ---- Uplink -------------------------------------------------------------------

asio::awaitable<Status> Router::readSession(session* s, Context done) {
  std::vector<carrier::Packet> batch;
  batch.reserve(options_.batch);
  for (;;) {
    if (done.done()) co_return Status{};
    batch.clear();
    auto st = co_await carrier::readBatch(*s->ep, batch, options_.batch);
    if (!st) co_return st;
    std::erase_if(batch, [&](const carrier::Packet& p) { return !uplinkAllowed(s->slot, p.bytes()); });
    if (batch.empty()) continue;
    bool queued = co_await s->up.pushAll(batch);
    if (!queued) co_return Status{};  // stopped
    schedule(s);
  }
}

void Router::schedule(session* s) {
  {
    std::lock_guard lock(mu_);
    if (s->next == nullptr && s->up.size() > 0) link(s);
  }
  s->q->wake.notify();
}

// Links s in just before its queue's head: at the end of the current cycle.
void Router::link(session* s) {
  session*& ready = s->q->ready;
  if (!ready) {
    s->next = s->prev = s;
    ready = s;
    return;
  }
  s->next = ready;
  s->prev = ready->prev;
  ready->prev->next = s;
  ready->prev = s;
}

void Router::unlink(session* s) {
  session*& ready = s->q->ready;
  if (s->next == s) {
    ready = nullptr;
  } else {
    s->prev->next = s->next;
    s->next->prev = s->prev;
    if (ready == s) ready = s->next;
  }
  s->next = s->prev = nullptr;
}

void Router::takeUplink(queue* q, std::vector<carrier::Packet>& out) {
  std::lock_guard lock(mu_);
  while (q->ready && out.size() < options_.batch) {
    session* s = q->ready;
    // Only this task takes from `up`, and a session is in the ring only
    // while it has packets, so this finds one.
    std::optional<carrier::Packet> p = s->up.tryPop();
    if (p && s->up.size() > 0) {
      q->ready = s->next;
    } else {
      unlink(s);
    }
    if (p) out.push_back(std::move(*p));
  }
}

asio::awaitable<Status> Router::writeDevice(queue* q, Context done) {
  std::vector<carrier::Packet> batch;
  batch.reserve(options_.batch);
  for (;;) {
    if (done.done()) co_return Status{};
    batch.clear();
    takeUplink(q, batch);
    if (!batch.empty()) {
      auto st = co_await carrier::writeBatch(*q->dev, batch);
      if (!st) co_return fail(st.error());
      continue;
    }
    // Any number of schedules since the last wait collapse into one signal,
    // and the ring is empty before the writer waits again.
    bool woken = co_await q->wake.wait();
    if (!woken) co_return Status{};
  }
}

// ---- Lifecycle ----------------------------------------------------------------

void Router::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  done_.cancel(errs::routerStopped());
  for (auto& q : queues_) (void)q->dev->Close();
}

asio::awaitable<Status> Router::Run(Context ctx) {
  {
    std::lock_guard lock(mu_);
    if (started_) co_return fail(errs::routerAlreadyStarted());
    started_ = true;
  }
  // (g++ 12: see core/coro.hpp)
  std::function<void()> closer = [this] {
    for (auto& q : queues_) q->wake.shutdown();
    stop();
  };
  std::vector<GroupTask> tasks;
  for (auto& qp : queues_) {
    queue* q = qp.get();
    tasks.push_back({[this, q](Context done) { return readDevice(q, std::move(done)); }, q->loop});
    tasks.push_back({[this, q](Context done) { return writeDevice(q, std::move(done)); }, q->loop});
  }
  Status result = co_await runGroup(ctx, std::nullopt, std::move(closer), std::move(tasks));
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (sessions_ == 0) break;
    }
    co_await sessionsGone_.wait();
  }
  co_return result;
}

namespace {

bool sameLoop(const asio::any_io_executor& a, const asio::any_io_executor& b) {
  return &asio::query(a, asio::execution::context) == &asio::query(b, asio::execution::context);
}

}  // namespace

asio::awaitable<Status> Router::Serve(Context ctx, std::string name, carrier::EndpointPtr endpoint) {
  // known_ never changes, and the endpoint's own code runs outside mu_.
  auto k = known_.find(name);
  int slot = k == known_.end() ? -1 : k->second;
  // The queue of this loop, so that the session's packets stay on it; else
  // one by slot.
  auto ex = co_await asio::this_coro::executor;
  queue* q = queues_[std::size_t(std::max(slot, 0)) % queues_.size()].get();
  for (std::size_t i = 0; i < queues_.size(); ++i) {
    auto& qp = queues_[i];
    if (qp->loop && sameLoop(*qp->loop, ex)) q = qp.get();
  }
  auto s = std::make_unique<session>(slot, q, endpoint, options_);
  if (auto* c = dynamic_cast<carrier::DownlinkDropCounter*>(endpoint.get())) s->downlinkDrops = c->DownlinkQueueDropCounter();

  Error refused;
  {
    std::lock_guard lock(mu_);
    if (stopped_) {
      refused = errs::routerStopped();
    } else if (s->slot < 0) {
      refused = errs::unknownPeer();
    } else if (active_[std::size_t(s->slot)]) {
      refused = errs::peerActive();
    } else {
      active_[std::size_t(s->slot)] = s.get();
      ++sessions_;
    }
  }
  if (refused) {
    (void)endpoint->Close();
    co_return fail(refused);
  }

  session* sp = s.get();
  std::function<void()> closer = [sp] {
    sp->up.close();
    sp->out.close();
    (void)sp->ep->Close();
  };
  PairDirection reader = [this, sp](Context done) { return readSession(sp, std::move(done)); };
  PairDirection writer = [this, sp](Context done) { return writeSession(sp, std::move(done)); };
  Status result = co_await runPair(ctx, done_, std::move(closer), std::move(reader), std::move(writer));

  bool last;
  {
    std::lock_guard lock(mu_);
    if (sp->next) unlink(sp);
    active_[std::size_t(sp->slot)] = nullptr;
    last = --sessions_ == 0;
  }
  if (last) sessionsGone_.notify();
  co_return result;
}

}  // namespace marlevo::netdev
