// The split router's structure and its packet paths.
//
// From the device (readDevice, one task on the router's loop):
//   1. drop what does not parse or comes from an address that is not ours;
//   2. local (the local DNS address, destination port 53, an alias, or a
//      Russian network): TCP, UDP and fragments into the local wire, where
//      the flow handlers (flows.cpp) take them; ICMP to the echo relay
//      (echo.cpp); the rest dropped;
//   3. otherwise into the tunnel queue, offered once (a full queue drops
//      it), or, from a placeholder of a family the tunnel lacks, answered
//      with "destination unreachable".
// From the tunnel (WritePacket, the supervisor's writer loop): replies to
// the router's own DNS (source port 53) into the remote wire, the rest to
// the device.
// Out of the wires: the local wire's packets to the device, the remote
// wire's into the tunnel queue (two pumps on the router's loop).
//
// Locks: pathMu_ (the path context), flowMu_ (closing and slots), writeMu_
// (device writes, held across the write only), the alias table's own; none
// is held while another is taken. Tunnel packets are moved, never copied.
#include "split/router.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "packet/packet.hpp"
#include "split/icmp.hpp"

namespace marlevo::split {

namespace errs {
MARLEVO_SENTINEL(incompleteE, "split router needs DNS, rules and protected sockets")
MARLEVO_SENTINEL(expiredAliasE, "expired direct DNS alias")
MARLEVO_SENTINEL(outsidePolicyE, "destination outside direct policy")
MARLEVO_SENTINEL(nonpublicTargetE, "nonpublic direct destination")
MARLEVO_SENTINEL(noFlowSlotE, "no free flow slot")
const Error& incomplete() { return incompleteE(); }
const Error& expiredAlias() { return expiredAliasE(); }
const Error& outsidePolicy() { return outsidePolicyE(); }
const Error& nonpublicTarget() { return nonpublicTargetE(); }
const Error& noFlowSlot() { return noFlowSlotE(); }
}  // namespace errs

namespace {

constexpr std::uint8_t kTCP = 6;
constexpr std::uint8_t kUDP = 17;
constexpr std::uint8_t kICMP = 1;
constexpr std::uint8_t kICMPv6 = 58;

std::uint16_t be16(const std::uint8_t* p) { return std::uint16_t((p[0] << 8) | p[1]); }

}  // namespace

Ports ports(std::span<const std::uint8_t> p) {
  Ports out;
  std::size_t at = 0;
  if (p.empty()) return out;
  if ((p[0] >> 4) == 4) {
    if (p.size() < 20) return out;
    out.protocol = p[9];
    if ((be16(p.data() + 6) & 0x1fff) != 0) return out;  // a later fragment
    at = std::size_t(p[0] & 0x0f) * 4;
  } else {
    if (p.size() < 40) return out;
    std::uint8_t next = p[6];
    at = 40;
    for (;;) {
      if (next == 0 || next == 43 || next == 60) {
        if (at + 2 > p.size()) return Ports{};
        std::uint8_t following = p[at];
        at += (std::size_t(p[at + 1]) + 1) * 8;
        next = following;
        continue;
      }
      if (next == 44) {
        if (at + 8 > p.size()) return Ports{};
        if ((be16(p.data() + at + 2) & 0xfff8) != 0) return Ports{};
        next = p[at];
        at += 8;
        continue;
      }
      break;
    }
    if (at > p.size()) return Ports{};
    out.protocol = next;
  }
  if ((out.protocol == kTCP || out.protocol == kUDP) && at + 4 <= p.size()) {
    out.source = be16(p.data() + at);
    out.destination = be16(p.data() + at + 2);
  }
  return out;
}

// ---- Construction -------------------------------------------------------------

Result<std::shared_ptr<Router>> Router::New(Context ctx, asio::any_io_executor executor, carrier::EndpointPtr device,
                                            RouterOptions options) {
  auto refuse = [&](const Error& e) -> Result<std::shared_ptr<Router>> {
    if (device) (void)device->Close();
    return fail(e);
  };
  if (!device || !options.policy || !options.policy->Domain || !options.policy->IP || !options.path.Dial) {
    return refuse(errs::incomplete());
  }
  if (auto s = ValidateAddresses(options.tunnel, options.resolvers); !s) return refuse(s.error());
  auto r = std::make_shared<Router>(Private{}, std::move(ctx), std::move(executor), device, std::move(options));
  if (auto s = r->start(); !s) {
    r->ctx_.cancel(s.error());
    if (r->local_) r->local_->Close();
    if (r->remote_) r->remote_->Close();
    return refuse(s.error());
  }
  return r;
}

Router::Router(Private, Context ctx, asio::any_io_executor executor, carrier::EndpointPtr device,
               RouterOptions options)
    : ex_(std::move(executor)),
      dev_(std::move(device)),
      mtu_(options.mtu),
      tunnelAddresses_(options.tunnel),
      policy_(*options.policy),
      path_(std::move(options.path)),
      dohRoots_(std::move(options.dohRoots)),
      ctx_(ctx.child()),
      aliases_(path_.Reserve),
      writeLoop_(options.writeLoop) {
  Resolver::Hooks hooks;
  hooks.exchange = [this](Context c, Bytes q, Network n, IPAddr r, bool d) {
    return exchange(std::move(c), std::move(q), n, std::move(r), d);
  };
  hooks.recover = [this](Context c, Bytes q, IPAddr r) { return recoverDirectDNS(std::move(c), std::move(q), std::move(r)); };
  hooks.directAnswer = [this](const IPAddr& real, std::uint32_t ttl) { return directAnswer(real, ttl); };
  resolver_.emplace(policy_, options.resolvers, tunnelAddresses_, std::move(hooks));
  network_ = ctx_.child();
  source_ = tunnelAddresses_;
  bool has4 = false, has6 = false;
  for (const IPAddr& a : tunnelAddresses_) (a.unmap().is4() ? has4 : has6) = true;
  if (!has4) {
    source_.push_back(kDirectOnly4);
    directOnly_.push_back(kDirectOnly4);
  }
  if (!has6) {
    source_.push_back(kDirectOnly6);
    directOnly_.push_back(kDirectOnly6);
  }
}

// The stacks belong to the router's loop: they are closed and let go
// there, whichever thread drops the router.
Router::~Router() {
  if (!local_ && !remote_) return;
  asio::post(ex_, [local = std::move(local_), remote = std::move(remote_)] {
    if (local) local->Close();
    if (remote) remote->Close();
  });
}

Status Router::start() {
  tcpip::StackOptions lo;
  lo.mtu = mtu_;
  lo.promiscuous = lo.spoofing = true;
  auto local = tcpip::Stack::New(ex_, std::move(lo));
  if (!local) return fail(local.error());
  local_ = *local;
  std::vector<IPAddr> held;
  for (const IPAddr& a : tunnelAddresses_) {
    if (a.valid()) held.push_back(a.withoutZone().unmap());
  }
  tcpip::StackOptions ro;
  ro.mtu = mtu_;
  ro.addresses = std::move(held);
  auto remote = tcpip::Stack::New(ex_, std::move(ro));
  if (!remote) return fail(remote.error());
  remote_ = *remote;
  installHandlers();
  runPump(readDevice());
  auto self = shared_from_this();
  tcpip::Stack::PacketSink toDevice = [self](std::span<const std::uint8_t> p) { return self->toDevice(p); };
  if (writeLoop_) {
    asio::co_spawn(*writeLoop_, writeDevice(), [self](std::exception_ptr e, Status s) {
      if (e) s = fail("split router device writer failed");
      self->ctx_.cancel(s ? marlevo::errs::eof() : s.error());
    });
  }
  tcpip::Stack::PacketSink toTunnel = [self](std::span<const std::uint8_t> p) { return self->queueCopy(p); };
  runPump(local_->Pump(ctx_, std::move(toDevice)));
  runPump(remote_->Pump(ctx_, std::move(toTunnel)));
  return {};
}

void Router::runPump(asio::awaitable<Status> pump) {
  asio::co_spawn(ex_, std::move(pump), [self = shared_from_this()](std::exception_ptr e, Status s) {
    if (e) s = fail("split router pump failed");
    if (!s) self->ctx_.cancel(s.error());
    else self->ctx_.cancel(marlevo::errs::eof());
  });
}

// ---- The endpoint -------------------------------------------------------------

asio::awaitable<Result<carrier::Packet>> Router::ReadPacket() {
  auto p = co_await tunnel_.pop(ctx_);
  if (p) co_return std::move(*p);
  Error cause = ctx_.cause();
  co_return fail(cause ? cause : p.error());
}

bool Router::takenFromTunnel(std::span<const std::uint8_t> packet) {
  if (!packet::WellFormed(packet)) return true;
  Ports pt = ports(packet);
  if ((pt.protocol == kTCP || pt.protocol == kUDP) && pt.source == 53) {
    asio::post(ex_, [self = shared_from_this(), copy = carrier::Packet::copyOf(packet)] {
      self->remote_->Inject(copy.bytes());
    });
    return true;
  }
  return false;
}

asio::awaitable<Status> Router::WritePacket(std::span<const std::uint8_t> packet) {
  if (takenFromTunnel(packet)) co_return Status{};
  co_return co_await write(packet);
}

asio::awaitable<Result<carrier::BatchSent>> Router::WritePackets(std::span<carrier::Packet> packets) {
  // The device's packets move to the front, in their order.
  std::size_t kept = 0;
  for (carrier::Packet& p : packets) {
    if (takenFromTunnel(p.bytes())) continue;
    if (&p != &packets[kept]) std::swap(p, packets[kept]);
    ++kept;
  }
  if (kept == 0) co_return carrier::BatchSent{};
  co_await writeMu_.lock();
  Result<carrier::BatchSent> sent = co_await carrier::writeBatch(*dev_, packets.first(kept));
  writeMu_.unlock();
  co_return sent;
}

Status Router::Close() {
  once_.run([&] {
    {
      std::lock_guard lock(flowMu_);
      closing_ = true;
    }
    ctx_.cancel(marlevo::errs::closed());
    (void)dev_->Close();
    tunnel_.close();
    device_.close();
    asio::post(ex_, [self = shared_from_this()] {
      self->local_->Close();
      self->remote_->Close();
    });
  });
  return {};
}

void Router::NetworkChanged() {
  Context old = Context::background();
  {
    std::lock_guard lock(pathMu_);
    old = network_;
    network_ = ctx_.child();
  }
  old.cancel();
  aliases_.clear();
}

Context Router::pathContext() const {
  std::lock_guard lock(pathMu_);
  return network_;
}

Counters Router::counters() const {
  return {counters_[0].load(std::memory_order_relaxed), counters_[1].load(std::memory_order_relaxed),
          resolver_->directQueries(), resolver_->tunnelQueries(), counters_[2].load(std::memory_order_relaxed)};
}

bool Router::acquire() {
  std::lock_guard lock(flowMu_);
  if (closing_ || slotsUsed_ >= kFlowSlots) return false;
  ++slotsUsed_;
  return true;
}

void Router::release() {
  std::lock_guard lock(flowMu_);
  --slotsUsed_;
}

// ---- The device -----------------------------------------------------------------

bool Router::fromSource(const IPAddr& a) const {
  for (const IPAddr& s : source_) {
    if (s == a) return true;
  }
  return false;
}

bool Router::directOnly(const IPAddr& a) const {
  for (const IPAddr& s : directOnly_) {
    if (s == a) return true;
  }
  return false;
}

bool Router::local(const IPAddr& d, const Ports& p) const {
  return d == kLocalDNS4 || d == kLocalDNS6 || p.destination == 53 || isAlias(d) || policy_.IP(d);
}

asio::awaitable<Status> Router::readDevice() {
  for (int burst = 0;; ++burst) {
    // A device that always has more would keep the tunnel's reader and the
    // local wire's pump from ever running here.
    if (burst == kReadBurst) {
      burst = 0;
      co_await asio::post(ex_, asio::use_awaitable);
    }
    auto p = co_await dev_->ReadPacket();
    if (!p) co_return fail(p.error());
    auto addrs = packet::Addresses(p->bytes());
    if (!addrs || !fromSource(addrs->source)) continue;
    Ports pt = ports(p->bytes());
    if (local(addrs->destination, pt)) {
      switch (pt.protocol) {
        case 0: case kTCP: case kUDP: case 44:
          local_->Inject(p->bytes());
          break;
        case kICMP: case kICMPv6:
          echo(p->bytes(), addrs->source, addrs->destination);
          break;
        default:
          break;
      }
      continue;
    }
    if (directOnly(addrs->source)) {
      if (pt.protocol == kTCP || pt.protocol == kUDP) co_await unreachable(p->bytes(), addrs->source);
      continue;
    }
    if (auto s = queue(std::move(*p)); !s) co_return s;
  }
}

Status Router::queue(carrier::Packet packet) {
  if (ctx_.done()) return fail(ctx_.cause());
  if (tunnel_.offer(std::move(packet))) counters_[2].fetch_add(1, std::memory_order_relaxed);
  return {};
}

asio::awaitable<Status> Router::queueCopy(std::span<const std::uint8_t> packet) {
  co_return queue(carrier::Packet::copyOf(packet));
}

// The local wire's packets: straight into the device, or copied once into
// the writer's queue (waiting for room holds the stack's data back).
asio::awaitable<Status> Router::toDevice(std::span<const std::uint8_t> packet) {
  if (!writeLoop_) co_return co_await write(packet);
  bool queued = co_await device_.push(carrier::Packet::copyOf(packet));
  if (!queued) co_return fail(ctx_.cause() ? ctx_.cause() : marlevo::errs::closed());
  co_return Status{};
}

// Whatever has queued goes out as one batch, which a device with offloads
// joins into super-packets.
asio::awaitable<Status> Router::writeDevice() {
  std::vector<carrier::Packet> batch;
  batch.reserve(kDeviceQueue);
  for (;;) {
    batch.clear();
    bool got = co_await device_.popSome(batch, kDeviceQueue);
    if (!got) co_return fail(ctx_.cause() ? ctx_.cause() : marlevo::errs::closed());
    co_await writeMu_.lock();
    Result<carrier::BatchSent> sent = co_await carrier::writeBatch(*dev_, batch);
    writeMu_.unlock();
    if (!sent) co_return fail(sent.error());
  }
}

asio::awaitable<Status> Router::write(std::span<const std::uint8_t> packet) {
  co_await writeMu_.lock();
  Status s = co_await dev_->WritePacket(packet);
  writeMu_.unlock();
  if (!s && is(s.error(), carrier::errs::packetTooBig())) co_return Status{};
  co_return s;
}

asio::awaitable<void> Router::unreachable(std::span<const std::uint8_t> packet, const IPAddr& source) {
  const bool v4 = source.is4();
  std::size_t quoted = std::min(packet.size(), kUnreachableQuote);
  Bytes msg(8 + quoted, 0);
  msg[0] = v4 ? 3 : 1;  // destination unreachable, code 0
  std::copy_n(packet.begin(), quoted, msg.begin() + 8);
  const IPAddr& from = v4 ? kLocalDNS4 : kLocalDNS6;
  std::uint32_t initial = v4 ? 0 : pseudoSum6(from, source, msg.size());
  std::uint16_t sum = packet::InternetChecksum(msg, initial);
  msg[2] = std::uint8_t(sum >> 8);
  msg[3] = std::uint8_t(sum);
  auto ip = packet::Datagram(from, source, v4 ? kICMP : kICMPv6, msg);
  if (!ip) co_return;
  (void)co_await write(*ip);
}

}  // namespace marlevo::split
