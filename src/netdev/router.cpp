// The packet router.
//
// Downlink, device to sessions (one reader per router, never waits):
//   1. readDevice takes one packet from the TUN device.
//   2. downlinkSlot finds the slot that owns its destination; a packet that
//      does not parse, goes to no tunnel address, or comes from one, is
//      dropped.
//   3. deliver offers it to that session's `out` queue without waiting; a
//      full queue drops it and counts the drop, a slot without a session
//      drops it.
//   4. writeSession (one per session) pops it and writes it to the session.
//
// Uplink, sessions to device (one reader per session, one writer per router):
//   1. readSession takes one packet from the session's endpoint.
//   2. uplinkAllowed keeps it only from the session's own address to a valid
//      peer address that is not a tunnel address.
//   3. It waits for room in the session's `up` queue (4 packets), which
//      throttles a client that outruns the device.
//   4. schedule links the session into the ready ring, at the end of the
//      current cycle, and wakes the device writer.
//   5. writeDevice takes one packet from the ring's head session (takeUplink),
//      moves the head on, and writes the packet into the device; so sessions
//      are served one packet per turn in the order they became ready.
//
// Locking: mu_ guards the session table, the ready ring and the stop flags.
// It is held only for map lookups, ring updates and non-blocking queue
// operations, and never across a suspension. Packets are moved, never
// copied, from reader to writer.

#include "netdev/router.hpp"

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

struct Router::session {
  session(int slot, carrier::EndpointPtr ep, int downlinkDepth)
      : slot(slot), ep(std::move(ep)), out(std::size_t(downlinkDepth)), up(kRouterUplinkDepth) {}

  const int slot;
  const carrier::EndpointPtr ep;
  Channel<carrier::Packet> out;  // downlink: device reader -> session writer
  Channel<carrier::Packet> up;   // uplink: session reader -> device writer
  std::shared_ptr<std::atomic<std::uint64_t>> downlinkDrops;
  // Ring links, guarded by the router's mu_; both null outside the ring.
  session* next = nullptr;
  session* prev = nullptr;
};

// ---- Construction -----------------------------------------------------------

Router::Router(carrier::EndpointPtr device, int downlinkDepth)
    : dev_(std::move(device)), downlinkDepth_(downlinkDepth), done_(Context::background().child()) {}

Router::~Router() = default;

Result<std::shared_ptr<Router>> NewRouterWithDownlink(carrier::EndpointPtr device, const OwnerTable& owners,
                                                      int downlinkDepth) {
  if (!device || owners.empty()) return fail(errs::routerNeedsPeers());
  if (downlinkDepth < 1) return fail(errs::downlinkDepthInvalid());
  std::shared_ptr<Router> r(new Router(std::move(device), downlinkDepth));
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

asio::awaitable<Status> Router::readDevice(Context done) {
  for (;;) {
    auto p = co_await dev_->ReadPacket();
    if (!p) co_return fail(p.error());
    deliver(std::move(*p));
    if (done.done()) co_return Status{};
  }
}

void Router::deliver(carrier::Packet packet) {
  int slot = downlinkSlot(packet.bytes());
  if (slot < 0) return;
  std::lock_guard lock(mu_);
  session* s = active_[std::size_t(slot)];
  if (!s) return;
  if (!s->out.offer(std::move(packet)) && s->downlinkDrops) {
    s->downlinkDrops->fetch_add(1, std::memory_order_relaxed);
  }
}

asio::awaitable<Status> Router::writeSession(session* s, Context) {
  for (;;) {
    auto p = co_await s->out.pop();
    if (!p) co_return Status{};  // stopped
    auto st = co_await s->ep->WritePacket(p->bytes());
    if (!st && !is(st.error(), carrier::errs::packetTooBig())) co_return st;
  }
}

// ---- Uplink -------------------------------------------------------------------

asio::awaitable<Status> Router::readSession(session* s, Context done) {
  for (;;) {
    if (done.done()) co_return Status{};
    auto p = co_await s->ep->ReadPacket();
    if (!p) co_return fail(p.error());
    if (!uplinkAllowed(s->slot, p->bytes())) continue;
    bool queued = co_await s->up.push(std::move(*p));
    if (!queued) co_return Status{};  // stopped
    schedule(s);
  }
}

void Router::schedule(session* s) {
  {
    std::lock_guard lock(mu_);
    if (s->next == nullptr && s->up.size() > 0) link(s);
  }
  wake_.notify();
}

// Links s in just before the head: at the end of the current cycle.
void Router::link(session* s) {
  if (!ready_) {
    s->next = s->prev = s;
    ready_ = s;
    return;
  }
  s->next = ready_;
  s->prev = ready_->prev;
  ready_->prev->next = s;
  ready_->prev = s;
}

void Router::unlink(session* s) {
  if (s->next == s) {
    ready_ = nullptr;
  } else {
    s->prev->next = s->next;
    s->next->prev = s->prev;
    if (ready_ == s) ready_ = s->next;
  }
  s->next = s->prev = nullptr;
}

std::optional<carrier::Packet> Router::takeUplink() {
  std::lock_guard lock(mu_);
  while (ready_) {
    session* s = ready_;
    // Only this task takes from `up`, and a session is in the ring only
    // while it has packets, so this finds one.
    std::optional<carrier::Packet> p = s->up.tryPop();
    if (p && s->up.size() > 0) {
      ready_ = s->next;
    } else {
      unlink(s);
    }
    if (p) return p;
  }
  return std::nullopt;
}

asio::awaitable<Status> Router::writeDevice(Context done) {
  for (;;) {
    if (done.done()) co_return Status{};
    if (auto p = takeUplink()) {
      auto st = co_await dev_->WritePacket(p->bytes());
      if (!st && !is(st.error(), carrier::errs::packetTooBig())) co_return st;
      continue;
    }
    // Any number of schedules since the last wait collapse into one signal,
    // and the ring is empty before the writer waits again.
    bool woken = co_await wake_.wait();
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
  (void)dev_->Close();
}

asio::awaitable<Status> Router::Run(Context ctx) {
  {
    std::lock_guard lock(mu_);
    if (started_) co_return fail(errs::routerAlreadyStarted());
    started_ = true;
  }
  // (g++ 12: see core/coro.hpp)
  std::function<void()> closer = [this] {
    wake_.shutdown();
    stop();
  };
  PairDirection reader = [this](Context done) { return readDevice(std::move(done)); };
  PairDirection writer = [this](Context done) { return writeDevice(std::move(done)); };
  Status result = co_await runPair(ctx, std::nullopt, std::move(closer), std::move(reader), std::move(writer));
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (sessions_ == 0) break;
    }
    co_await sessionsGone_.wait();
  }
  co_return result;
}

asio::awaitable<Status> Router::Serve(Context ctx, std::string name, carrier::EndpointPtr endpoint) {
  // known_ never changes, and the endpoint's own code runs outside mu_.
  auto k = known_.find(name);
  auto s = std::make_unique<session>(k == known_.end() ? -1 : k->second, endpoint, downlinkDepth_);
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
