// The data path of the supervisor: the two device pumps that run for the
// whole supervision, and `transfer`, which carries one tunnel session and
// feeds path verification.
//
// Per batch (a device read's packets, what a session holds), in the order
// packets travel:
//   1. readDevice: one device read (a super-packet arrives split); a packet
//      is dropped unless a session is current and its source is an assigned
//      address; marks `tx`; the batch goes to `up`, the reader waiting while
//      it does not fit.
//   2. uplink: what `up` holds -> one session write.
//   3. downlink: a session read; a packet is dropped unless its destination
//      is assigned; marks `rx` (the first one fires `ready`), tells the path
//      check; the probe's reply is consumed here; the rest goes to `down`.
//   4. writeDevice: what `down` holds -> one device write (where a flow's
//      run becomes a super-packet), less the packets of a session that is no
//      longer current.
//
// The device pumps (1 and 4) run on loops of their own, the session pumps
// (2 and 3) on the session's; `up` and `down` carry packets between them.
#include <exception>

#include <boost/asio/use_awaitable.hpp>

#include "client/detail/supervisor.hpp"
#include "netdev/pair.hpp"
#include "packet/packet.hpp"

namespace marlevo::client::detail {

namespace {

MARLEVO_SENTINEL(emptySession, "dial returned an empty session")
MARLEVO_SENTINEL(noProbe, "could not prepare tunnel gateway probe")

}  // namespace

asio::awaitable<Status> supervisor::readDevice() {
  std::vector<carrier::Packet> batch;
  batch.reserve(kPumpBatch);
  for (;;) {
    if (internal_.done()) co_return Status{};
    batch.clear();
    if (auto st = co_await carrier::readBatch(*dev_, batch, kPumpBatch); !st) co_return st;
    auto os = current_.load();
    if (!os) continue;
    std::erase_if(batch, [&](const carrier::Packet& p) {
      auto addrs = packet::Addresses(p.bytes());
      return !addrs || !allowed_.contains(addrs->source);
    });
    if (batch.empty()) continue;
    if (os->health) os->health->tx.store(true, std::memory_order_relaxed);
    // A device read that finds data never suspends, so a reader that went
    // on would fill the queue and drop the rest of a burst that the writer
    // could still take. While the batch does not fit, the next packets stay
    // in the kernel's queue; the session's end closes the queue and ends
    // the wait (dropping the batch, as that session's).
    (void)co_await os->up->pushAll(batch);
  }
}

asio::awaitable<Status> supervisor::writeDevice() {
  std::vector<inboundPacket> items;
  std::vector<carrier::Packet> batch;
  items.reserve(kPumpBatch);
  batch.reserve(kPumpBatch);
  for (;;) {
    items.clear();
    batch.clear();
    bool got = co_await down_.popSome(items, kPumpBatch);
    if (!got) co_return Status{};
    auto os = current_.load();
    if (!os) continue;
    for (inboundPacket& item : items) {
      if (item.session == os->id) batch.push_back(std::move(item.packet));
    }
    if (batch.empty()) continue;
    auto st = co_await carrier::writeBatch(*dev_, batch);
    if (!st) co_return fail(st.error());
  }
}

asio::awaitable<void> supervisor::runAttempt(std::shared_ptr<attempt> a) {
  Error err;
  Duration uptime{0};
  try {
    auto session = co_await dial_(a->ctx);
    if (!session) {
      err = session.error();
    } else if (!*session) {
      err = emptySession();
    } else if (a->ctx.done()) {
      (void)(*session)->Close();
      err = a->ctx.err();
    } else {
      auto began = now();
      err = errorOf(co_await transfer(a, *session));
      uptime = now() - began;
    }
  } catch (const std::exception& e) {
    err = Error::make(std::string("recovery attempt failed: ") + e.what());
  }
  post(Event{.kind = EventKind::attemptEnded, .tag = a->id, .err = err, .uptime = uptime});
  a->done.finish();
}

asio::awaitable<Status> supervisor::transfer(std::shared_ptr<attempt> a, carrier::EndpointPtr session) {
  auto os = std::make_shared<outboundSession>();
  os->id = a->id;
  os->up = std::make_shared<netdev::PacketChannel>(kSessionUplinkDepth);
  os->health = a->health;
  if (pair_.valid()) os->probe = netdev::newGatewayProbe(pair_.source, pair_.gateway, clock_);
  if (policy_.verifyPath && !os->probe) {
    (void)session->Close();
    co_return fail(noProbe());
  }
  if (policy_.checkPath || policy_.verifyPath) {
    os->path = std::make_shared<netdev::sessionPathCheck>(os->probe, clock_);
  }

  current_.store(os);
  post(Event{.kind = EventKind::started, .tag = a->id});

  Context latencyCtx = a->ctx.child();
  std::shared_ptr<Completion> latencyDone;
  if (policy_.onPing || policy_.checkPath || policy_.verifyPath) {
    if (os->probe) {
      latencyDone = std::make_shared<Completion>();
      spawn([](std::shared_ptr<supervisor> self, Context ctx, std::shared_ptr<attempt> a,
               std::shared_ptr<outboundSession> os, std::shared_ptr<Completion> done) -> asio::awaitable<void> {
        co_await self->latency(ctx, a, os);
        done->finish();
      }(shared_from_this(), latencyCtx, a, os, latencyDone));
    } else if (policy_.onPing) {
      policy_.onPing(Duration::zero(), false);
    }
  }

  // (g++ 12: see core/coro.hpp)
  std::function<void()> closer = [this, os, session] {
    current_.clear(os);
    os->up->close();  // a device reader waiting for room goes on
    (void)session->Close();
  };
  netdev::PairDirection up = [this, os, session](Context done) { return uplink(std::move(done), os, session); };
  netdev::PairDirection down = [this, os, session](Context done) { return downlink(std::move(done), os, session); };
  auto st = co_await netdev::runPair(a->ctx, std::nullopt, std::move(closer), std::move(up), std::move(down));

  latencyCtx.cancel();
  if (latencyDone) co_await latencyDone->wait();
  co_return st;
}

asio::awaitable<Status> supervisor::uplink(Context done, std::shared_ptr<outboundSession> os,
                                           carrier::EndpointPtr session) {
  if (os->probe) {
    os->probe->markSent(clock_.monotonic());
    auto st = co_await session->WritePacket(os->probe->request());
    if (!st) os->probe->markSendFailed();
  }
  std::vector<carrier::Packet> batch;
  batch.reserve(kPumpBatch);
  for (;;) {
    batch.clear();
    if (done.done()) co_return Status{};
    bool got = co_await os->up->popSome(batch, kPumpBatch);
    if (!got) co_return Status{};
    os->writing.store(batch.size());
    auto st = co_await carrier::writeBatch(*session, batch);
    os->writing.store(0);
    if (!st) co_return fail(st.error());
  }
}

asio::awaitable<Status> supervisor::downlink(Context done, std::shared_ptr<outboundSession> os,
                                             carrier::EndpointPtr session) {
  bool first = true;
  std::vector<carrier::Packet> batch;
  std::vector<inboundPacket> handoff;
  batch.reserve(kPumpBatch);
  handoff.reserve(kPumpBatch);
  for (;;) {
    if (done.done()) co_return Status{};
    batch.clear();
    if (auto st = co_await carrier::readBatch(*session, batch, kPumpBatch); !st) co_return st;
    handoff.clear();
    for (carrier::Packet& p : batch) {
      auto addrs = packet::Addresses(p.bytes());
      if (!addrs || !allowed_.contains(addrs->destination)) continue;
      if (os->health) {
        os->health->rx.store(true, std::memory_order_relaxed);
        if (first) post(Event{.kind = EventKind::ready, .tag = os->id});
      }
      first = false;
      if (os->path) os->path->received();
      if (os->probe && os->probe->isReply(*addrs, p.bytes())) {
        os->probe->complete(clock_.monotonic());
        if (policy_.verifyPath) os->path->setSupported(true);
        continue;
      }
      handoff.push_back(inboundPacket{os->id, std::move(p)});
    }
    // The device writer drains `down` for every session and ends only with
    // the supervisor, which closes `down`.
    if (!handoff.empty()) {
      bool pushed = co_await down_.pushAll(handoff);
      if (!pushed) co_return Status{};
    }
  }
}

asio::awaitable<void> supervisor::latency(Context ctx, std::shared_ptr<attempt> a,
                                          std::shared_ptr<outboundSession> os) {
  std::optional<std::pair<Duration, bool>> result;
  co_await os->probe->report(ctx, [&](Duration elapsed, bool ok) { result.emplace(elapsed, ok); });
  if (!result) co_return;
  if (!policy_.verifyPath && os->path) os->path->setSupported(result->second);
  if (!policy_.onPing) co_return;
  if (policy_.verifyPath) {
    // The latency of a session goes out only once it is online.
    Context wait = ctx.child();
    Registration announced = a->health->announced.onDone([wait] { wait.cancel(); });
    co_await waitDone(wait);
    if (ctx.done()) co_return;
    if (a->health->retried) result.emplace(Duration::zero(), false);
  }
  policy_.onPing(result->first, result->second);
}

}  // namespace marlevo::client::detail
