// The engine: demultiplexing, the connection table, the outbound ring,
// transmit turns, event reports and timers. The protocol itself is in
// connection.cpp (receiving) and output.cpp (sending).

#include "tcpip/engine.hpp"

#include "tcpip/checksum.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace marlevo::tcpip {

namespace errs {
const Error& tooManyConnections() {
  static const Error e = Error::make("too many connections");
  return e;
}
const Error& noLocalAddress() {
  static const Error e = Error::make("no local address for the destination");
  return e;
}
const Error& notSpoofing() {
  static const Error e = Error::make("source address not held by the stack");
  return e;
}
const Error& invalidOptions() {
  static const Error e = Error::make("invalid stack options");
  return e;
}
const Error& portsExhausted() {
  static const Error e = Error::make("no free local port");
  return e;
}
}  // namespace errs

namespace {

constexpr std::uint16_t kEphemeralFirst = 32768;
constexpr std::uint16_t kEphemeralCount = 28232;  // Linux's 32768-60999
constexpr std::size_t kMaxBuffer = std::size_t(1) << 30;  // window scale 14

bool multicastOrBroadcast(const Address& a) {
  if (a.family == 4) return a.bytes[0] >= 224;
  return a.bytes[0] == 0xff;
}

std::uint8_t scaleFor(std::size_t buffer) {
  std::uint8_t shift = 0;
  while (shift < 14 && (buffer >> shift) > 65535) ++shift;
  return shift;
}

}  // namespace

Status Engine::validate(const EngineOptions& o) {
  auto bad = [](std::string_view why) { return fail(wrap(errs::invalidOptions(), why)); };
  if (o.mtu < 1280 || o.mtu > 65535) return bad("MTU must be between 1280 and 65535");
  if (o.linkQueue < 1 || o.linkQueue > 65536) return bad("link queue must hold 1 to 65536 packets");
  if (o.maxConnections < 1 || o.maxConnections > (1u << 20)) return bad("connections must be 1 to 1048576");
  std::size_t seg = std::size_t(o.mtu);
  if (o.sendBuffer < 2 * seg || o.sendBuffer > kMaxBuffer) return bad("send buffer out of range");
  if (o.initialSendBuffer < 2 * seg) return bad("initial send buffer out of range");
  if (o.receiveBuffer < 2 * seg || o.receiveBuffer > kMaxBuffer) return bad("receive buffer out of range");
  for (const Address& a : o.addresses)
    if (!a.valid()) return bad("invalid address");
  return {};
}

Engine::Engine(EngineOptions options, EngineHandler& handler, Time now)
    : opt_(std::move(options)),
      handler_(handler),
      now_(now),
      slots_(opt_.linkQueue),
      slotSize_(std::size_t(opt_.mtu)),
      out_(std::make_unique_for_overwrite<std::uint8_t[]>(slots_ * slotSize_)),
      outLen_(slots_),
      wheel_(now) {
  budget_ = opt_.receiveBudget ? opt_.receiveBudget
                               : kDefaultReceiveBudgetSegments * std::size_t(ourMSS(4));
  std::size_t table = std::bit_ceil(opt_.maxConnections * 2);
  table_.assign(table, Connection::kNone);
  tableMask_ = table - 1;
  free_.reserve(opt_.maxConnections);
  dead_.reserve(opt_.maxConnections);
  spare_.reserve(kSpareBuffers);
  nextPort_ = std::uint16_t(opt_.secret % kEphemeralCount);
}

Engine::~Engine() = default;

// --- The table.

Connection* Engine::find(ConnID id) const {
  if (id.index >= slab_.size()) return nullptr;
  Connection* c = slab_[id.index].get();
  if (c->generation != id.generation) return nullptr;
  return c;
}

Connection* Engine::lookup(const Tuple& t) const {
  std::size_t i = hashTuple(t, opt_.secret) & tableMask_;
  for (;;) {
    std::uint32_t idx = table_[i];
    if (idx == Connection::kNone) return nullptr;
    Connection* c = slab_[idx].get();
    if (c->tuple == t) return c;
    i = (i + 1) & tableMask_;
  }
}

void Engine::insert(Connection& c) {
  std::size_t i = hashTuple(c.tuple, opt_.secret) & tableMask_;
  while (table_[i] != Connection::kNone) i = (i + 1) & tableMask_;
  table_[i] = c.index;
}

void Engine::erase(Connection& c) {
  std::size_t i = hashTuple(c.tuple, opt_.secret) & tableMask_;
  while (table_[i] != c.index) {
    if (table_[i] == Connection::kNone) return;  // not in the table
    i = (i + 1) & tableMask_;
  }
  // Backward-shift deletion keeps every probe sequence unbroken.
  table_[i] = Connection::kNone;
  std::size_t j = i;
  for (;;) {
    j = (j + 1) & tableMask_;
    std::uint32_t idx = table_[j];
    if (idx == Connection::kNone) return;
    std::size_t home = hashTuple(slab_[idx]->tuple, opt_.secret) & tableMask_;
    bool between = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (!between) {
      table_[i] = idx;
      table_[j] = Connection::kNone;
      i = j;
    }
  }
}

Connection* Engine::allocate(const Tuple& t) {
  if (live_ >= opt_.maxConnections) return nullptr;
  std::uint32_t index;
  if (!free_.empty()) {
    index = free_.back();
    free_.pop_back();
  } else {
    index = std::uint32_t(slab_.size());
    slab_.push_back(std::make_unique<Connection>());
    slab_.back()->generation = 1;
  }
  Connection& c = *slab_[index];
  std::uint32_t generation = c.generation;
  c = Connection{};
  c.generation = generation;
  c.index = index;
  c.timer.owner = index;
  c.tuple = t;
  c.rcvShift = scaleFor(opt_.receiveBuffer);
  c.tsOffset = std::uint32_t(hashTuple(t, opt_.secret ^ 0x74696d65ull));
  insert(c);
  ++live_;
  return &c;
}

void Engine::setupBuffers(Connection& c) {
  if (c.buffers) return;
  if (!spare_.empty()) {
    c.buffers = std::move(spare_.back());
    spare_.pop_back();
    c.buffers->send.consume(c.buffers->send.size());
    c.buffers->receive.consume(c.buffers->receive.size());
  } else {
    c.buffers = std::make_unique<ConnectionBuffers>();
    c.buffers->send.reset(initialSendBuffer());
    c.buffers->receive.reset(opt_.receiveBuffer);
  }
  c.buffers->sent.reset(scoreboardRecords(c.buffers->send.capacity()));
  ++active_;
}

void Engine::dropBuffers(Connection& c) {
  if (!c.buffers) return;
  if (c.buffers->send.capacity() > initialSendBuffer()) {
    // A spare starts small again; what a fast connection grew goes back.
    c.buffers->send.reset(initialSendBuffer());
    c.buffers->sent.release();
  }
  if (spare_.size() < kSpareBuffers) spare_.push_back(std::move(c.buffers));
  c.buffers.reset();
  --active_;
}

std::size_t Engine::initialSendBuffer() const { return std::min(opt_.initialSendBuffer, opt_.sendBuffer); }

std::size_t Engine::scoreboardRecords(std::size_t sendBuffer) {
  return std::clamp<std::size_t>(sendBuffer / 256, 64, 4096);
}

void Engine::growSendBuffer(Connection& c) {
  // Linux sizes a send buffer at about two congestion windows: one in
  // flight, one queued behind it for the ACKs to release. Below that the
  // buffer, not the path, sets the pace; above it the growth stops. A
  // window the peer or the congestion controller keeps small never grows it.
  ByteRing& b = c.sendBuf();
  std::size_t cap = b.capacity();
  if (cap >= opt_.sendBuffer || b.free() >= cap / 4) return;
  std::size_t usable = std::min<std::size_t>(c.cc.cwnd(), c.maxSndWnd);
  if (2 * usable <= cap) return;
  std::size_t next = std::min(2 * cap, opt_.sendBuffer);
  b.grow(next);
  c.sb().grow(scoreboardRecords(b.capacity()));
}

std::uint16_t Engine::ourMSS(std::uint8_t family) const {
  return std::uint16_t(opt_.mtu - int(ipHeaderSize(family)) - int(kTCPHeader));
}

void Engine::initConnection(Connection& c, Time now) {
  c.iss = initialSequence(c.tuple, now);
  c.sndUna = c.iss;
  c.sndNxt = c.iss + 1;
  c.sndWl2 = c.iss;
  setupBuffers(c);
}

std::uint32_t Engine::initialSequence(const Tuple& t, Time now) const {
  // RFC 6528: a keyed hash of the tuple plus a 4 µs clock.
  return std::uint32_t(hashTuple(t, opt_.secret ^ 0x69736e73ull)) + std::uint32_t(now / 4000);
}

std::uint32_t Engine::tsClock(const Connection& c, Time now) const {
  return std::uint32_t(now / kMillisecond) + c.tsOffset;
}

std::uint32_t Engine::receiveShare() const {
  std::size_t share = budget_ / std::max<std::size_t>(active_, 1);
  std::size_t floor = kMinShareSegments * std::size_t(ourMSS(4));
  return std::uint32_t(std::min<std::size_t>(std::max(share, floor), 0xffffffff));
}

bool Engine::challengeAllowed(Time now) {
  if (now - challengeWindow_ >= kSecond) {
    challengeWindow_ = now;
    challengeCount_ = 0;
  }
  if (challengeCount_ >= kChallengeAcksPerSecond) return false;
  ++challengeCount_;
  ++stats_.challengeAcks;
  return true;
}

bool Engine::isLocal(const Address& a) const {
  for (const Address& h : opt_.addresses)
    if (h == a) return true;
  return false;
}

bool Engine::canSendFrom(const Address& a) const { return opt_.spoofing || isLocal(a); }

// --- The outbound ring.

std::uint8_t* Engine::slot() {
  if (outCount_ == slots_) return nullptr;
  return out_.get() + ((outHead_ + outCount_) % slots_) * slotSize_;
}

void Engine::commitSlot(std::size_t len) {
  outLen_[(outHead_ + outCount_) % slots_] = std::uint32_t(len);
  ++outCount_;
  ++stats_.packetsOut;
}

std::span<const std::uint8_t> Engine::outbound(std::size_t i) const {
  std::size_t at = (outHead_ + i) % slots_;
  return {out_.get() + at * slotSize_, outLen_[at]};
}

void Engine::release(std::size_t n) {
  n = std::min(n, outCount_);
  outHead_ = (outHead_ + n) % slots_;
  outCount_ -= n;
}

bool Engine::sendRaw(std::span<const std::uint8_t> packet) {
  if (packet.empty() || packet.size() > slotSize_) return false;
  IPPacket ip;
  if (parseIP(packet, ip) != Malformed::none || !canSendFrom(ip.src)) return false;
  std::uint8_t* p = slot();
  if (!p) {
    ++stats_.linkFull;
    return false;
  }
  std::memcpy(p, packet.data(), packet.size());
  commitSlot(packet.size());
  return true;
}

std::size_t Engine::udpPackets(std::uint8_t family, std::size_t payload) const {
  std::size_t ih = ipHeaderSize(family);
  std::size_t total = kUDPHeader + payload;
  if (ih + total <= slotSize_) return 1;
  if (total > 65535 - (family == 4 ? kIPv4Header : 0)) return 0;
  // Fragments carry a multiple of eight bytes, IPv6 ones behind an
  // eight-byte fragment header.
  std::size_t per = (slotSize_ - ih - (family == 6 ? 8 : 0)) & ~std::size_t(7);
  return (total + per - 1) / per;
}

bool Engine::sendUDP(const Tuple& t, std::span<const std::uint8_t> payload) {
  if (!t.local.valid() || t.local.family != t.remote.family || !canSendFrom(t.local)) return false;
  std::size_t need = udpPackets(t.local.family, payload.size());
  if (need == 0) return false;
  if (slots_ - outCount_ < need) {
    ++stats_.linkFull;
    return false;
  }
  if (need == 1) {
    commitSlot(writeUDP(slot(), t.local, t.localPort, t.remote, t.remotePort, payload, nextID()));
    return true;
  }
  // The whole datagram first (its checksum covers all of it), then one
  // fragment per slot.
  if (!scratch_) scratch_ = std::make_unique_for_overwrite<std::uint8_t[]>(kIPv6Header + 65535 + kUDPHeader);
  std::size_t ih = ipHeaderSize(t.local.family);
  std::size_t whole = writeUDP(scratch_.get(), t.local, t.localPort, t.remote, t.remotePort, payload, 0);
  std::span<const std::uint8_t> udp(scratch_.get() + ih, whole - ih);
  bool v6 = t.local.family == 6;
  std::size_t per = (slotSize_ - ih - (v6 ? 8 : 0)) & ~std::size_t(7);
  std::uint16_t id = nextID();
  std::uint32_t id6 = fragmentID_++;
  for (std::size_t off = 0; off < udp.size(); off += per) {
    std::size_t len = std::min(per, udp.size() - off);
    bool more = off + len < udp.size();
    std::uint8_t* p = slot();
    if (!v6) {
      writeIPHeader(p, t.local, t.remote, kProtoUDP, len, id, false);
      store16(p + 6, std::uint16_t((more ? 0x2000 : 0) | (off / 8)));
      p[10] = p[11] = 0;
      Checksum c;
      c.add(p, kIPv4Header);
      store16(p + 10, c.value());
      std::memcpy(p + kIPv4Header, udp.data() + off, len);
      commitSlot(kIPv4Header + len);
    } else {
      writeIPHeader(p, t.local, t.remote, 44, 8 + len, 0, false);
      std::uint8_t* f = p + kIPv6Header;
      f[0] = kProtoUDP;
      f[1] = 0;
      store16(f + 2, std::uint16_t(off | (more ? 1 : 0)));
      store32(f + 4, id6);
      std::memcpy(f + 8, udp.data() + off, len);
      commitSlot(kIPv6Header + 8 + len);
    }
  }
  return true;
}

void Engine::sendReset(const Tuple& t, std::uint32_t seq, std::uint32_t ack, std::uint8_t flags) {
  if (!canSendFrom(t.local)) return;
  std::uint8_t* p = slot();
  if (!p) {
    ++stats_.linkFull;
    return;
  }
  TCPSegment s;
  s.seq = seq;
  s.ack = ack;
  s.flags = flags;
  commitSlot(writeTCP(p, t, s, {}, {}, nextID()));
  ++stats_.resetsSent;
}

// --- Input.

void Engine::input(std::span<const std::uint8_t> packet, Time now) {
  now_ = now;
  ++stats_.packetsIn;
  IPPacket ip;
  if (parseIP(packet, ip) != Malformed::none) {
    ++stats_.malformed;
    return;
  }
  if (!opt_.promiscuous && !isLocal(ip.dst)) {
    ++stats_.notLocal;
    return;
  }
  if (ip.fragment) {
    ++stats_.fragments;
    auto whole = reassembler_.add(ip, now);
    if (!whole) return;
    if (parseIP(*whole, ip) != Malformed::none) return;
    ++stats_.reassembled;
  }
  switch (ip.protocol) {
    case kProtoTCP:
      tcpInput(ip, now);
      break;
    case kProtoUDP:
      udpInput(ip);
      break;
    case kProtoICMP:
    case kProtoICMPv6:
      if ((ip.protocol == kProtoICMP) != (ip.family == 4)) {
        ++stats_.otherProtocol;
        break;
      }
      ++stats_.icmpIn;
      handler_.onICMP(ip.whole);
      break;
    default:
      ++stats_.otherProtocol;
      break;
  }
  deliver();
}

void Engine::udpInput(const IPPacket& ip) {
  UDPHeader u;
  if (parseUDP(ip, u) != Malformed::none) {
    ++stats_.malformed;
    return;
  }
  ++stats_.datagramsIn;
  handler_.onDatagram(Tuple{ip.dst, ip.src, u.dstPort, u.srcPort}, u.payload);
}

void Engine::tcpInput(const IPPacket& ip, Time now) {
  TCPHeader h;
  if (parseTCP(ip, h) != Malformed::none) {
    ++stats_.malformed;
    return;
  }
  ++stats_.segmentsIn;
  Tuple t{ip.dst, ip.src, h.dstPort, h.srcPort};
  bool syn = h.has(kSYN) && !h.has(kACK) && !h.has(kRST);
  if (Connection* c = lookup(t)) {
    if (c->state == TCPState::timeWait && syn) {
      // A new incarnation may take over TIME-WAIT when it starts beyond
      // what the old one sent (RFC 6191, RFC 1122 section 4.2.2.13).
      bool newer = c->tsOk && h.timestamp ? seqGT(h.tsVal, c->tsRecent) : seqGT(h.seq, c->rcvNxt);
      if (!newer) {
        c->ackNow = true;
        wantTransmit(*c);
        return;
      }
      kill(*c, CloseReason::normal);
    } else {
      c->segment(*this, h, now);
      if (c->state != TCPState::closed) schedule(*c);
      return;
    }
  }
  if (multicastOrBroadcast(t.local) || multicastOrBroadcast(t.remote)) return;
  if (!syn) {
    noConnection(t, h);
    return;
  }
  if (!opt_.listen || h.dstPort == 0 || h.srcPort == 0) {
    noConnection(t, h);
    return;
  }
  Connection* c = held_ < opt_.maxHeld ? allocate(t) : nullptr;
  if (!c) {
    ++stats_.synsDropped;
    return;
  }
  c->state = TCPState::synHeld;
  c->irs = h.seq;
  c->takeSynOptions(h);
  c->lifeAt = now + kHeldTimeout;
  ++held_;
  schedule(*c);
  handler_.onRequest(ConnID{c->index, c->generation}, t);
}

void Engine::noConnection(const Tuple& t, const TCPHeader& h) {
  // RFC 9293 section 3.10.7.1: never answer a reset; take the ACK's
  // number when there is one, else acknowledge the segment.
  if (h.has(kRST)) return;
  if (h.has(kACK)) sendReset(t, h.ack, 0, kRST);
  else sendReset(t, 0, h.seq + h.length(), kRST | kACK);
}

// --- Turns, reports, timers.

void Engine::wantTransmit(Connection& c) {
  if (c.ready || c.state == TCPState::closed) return;
  c.ready = true;
  c.readyNext = Connection::kNone;
  c.readyPrev = readyTail_;
  if (readyTail_ != Connection::kNone) slab_[readyTail_]->readyNext = c.index;
  else readyHead_ = c.index;
  readyTail_ = c.index;
}

void Engine::unready(Connection& c) {
  if (!c.ready) return;
  if (c.readyPrev != Connection::kNone) slab_[c.readyPrev]->readyNext = c.readyNext;
  else readyHead_ = c.readyNext;
  if (c.readyNext != Connection::kNone) slab_[c.readyNext]->readyPrev = c.readyPrev;
  else readyTail_ = c.readyPrev;
  c.ready = false;
  c.readyPrev = c.readyNext = Connection::kNone;
}

void Engine::flush(Time now) {
  now_ = now;
  while (readyHead_ != Connection::kNone && outCount_ < slots_) {
    Connection& c = *slab_[readyHead_];
    unready(c);
    bool more = c.transmit(*this, now);
    schedule(c);
    if (more) wantTransmit(c);
  }
  deliver();
}

void Engine::notify(Connection& c, std::uint8_t events) {
  c.pending |= events;
  if (c.notifying) return;
  c.notifying = true;
  c.notifyNext = Connection::kNone;
  if (notifyTail_ != Connection::kNone) slab_[notifyTail_]->notifyNext = c.index;
  else notifyHead_ = c.index;
  notifyTail_ = c.index;
}

void Engine::deliver() {
  if (delivering_) return;
  delivering_ = true;
  while (notifyHead_ != Connection::kNone) {
    Connection& c = *slab_[notifyHead_];
    notifyHead_ = c.notifyNext;
    if (notifyHead_ == Connection::kNone) notifyTail_ = Connection::kNone;
    c.notifying = false;
    std::uint8_t ev = c.pending;
    c.pending = 0;
    if (c.user && ev) handler_.onEvents(c.user, ev, c.reason);
  }
  for (std::uint32_t idx : dead_) reap(*slab_[idx]);
  dead_.clear();
  delivering_ = false;
}

void Engine::schedule(Connection& c) {
  Time t = c.nextDeadline();
  if (t == 0 || c.state == TCPState::closed) wheel_.cancel(c.timer);
  else wheel_.schedule(c.timer, t);
}

void Engine::fire(TimerNode& n, Time now) {
  Connection& c = *slab_[n.owner];
  if (c.state == TCPState::closed) return;
  c.onTimer(*this, now);
}

void Engine::advance(Time now) {
  now_ = now;
  wheel_.advance(now, [&](TimerNode& n) { fire(n, now); });
  deliver();
}

void Engine::enterTimeWait(Connection& c, Time now) {
  c.state = TCPState::timeWait;
  c.xmitKind = Connection::Xmit::none;
  c.reorderAt = 0;
  c.ackAt = 0;
  c.lifeAt = now + kTimeWait;
  if (c.orphan || !c.user) dropBuffers(c);
  c.twPrev = twTail_;
  c.twNext = Connection::kNone;
  if (twTail_ != Connection::kNone) slab_[twTail_]->twNext = c.index;
  else twHead_ = c.index;
  twTail_ = c.index;
  ++timeWait_;
  schedule(c);
  if (timeWait_ > kMaxTimeWait) kill(*slab_[twHead_], CloseReason::normal);
}

void Engine::kill(Connection& c, CloseReason reason) {
  if (c.state == TCPState::closed) return;
  if (c.state == TCPState::synHeld) --held_;
  if (c.state == TCPState::timeWait) {
    if (c.twPrev != Connection::kNone) slab_[c.twPrev]->twNext = c.twNext;
    else twHead_ = c.twNext;
    if (c.twNext != Connection::kNone) slab_[c.twNext]->twPrev = c.twPrev;
    else twTail_ = c.twPrev;
    --timeWait_;
  }
  c.state = TCPState::closed;
  c.reason = reason;
  erase(c);
  unready(c);
  wheel_.cancel(c.timer);
  notify(c, kClosed | kReadable | kWritable);
  // A user still holding it may read what arrived before a normal close;
  // it goes when the user lets go.
  if (!c.user || c.orphan) dead_.push_back(c.index);
}

void Engine::reap(Connection& c) {
  dropBuffers(c);
  c.user = nullptr;
  ++c.generation;
  free_.push_back(c.index);
  --live_;
}

// --- The application's side.

void Engine::setUser(ConnID id, void* user) {
  if (Connection* c = find(id)) c->user = user;
}

const Tuple* Engine::tuple(ConnID id) const {
  Connection* c = find(id);
  return c ? &c->tuple : nullptr;
}

TCPState Engine::state(ConnID id) const {
  Connection* c = find(id);
  return c ? c->state : TCPState::closed;
}

CloseReason Engine::reason(ConnID id) const {
  Connection* c = find(id);
  return c ? c->reason : CloseReason::aborted;
}

Status Engine::accept(ConnID id, Time now) {
  now_ = now;
  Connection* c = find(id);
  if (!c || c->state != TCPState::synHeld) return fail(marlevo::errs::closed());
  Connection& k = *c;
  --held_;
  initConnection(k, now);
  k.rcvNxt = k.irs + 1;
  k.lastAckSent = k.rcvNxt;
  if (!k.wsOk) k.rcvShift = 0;
  k.mss = std::uint16_t(std::min<unsigned>(k.peerMSS, ourMSS(k.tuple.local.family)) - (k.tsOk ? 12 : 0));
  k.cc = Congestion(opt_.congestion, k.mss);
  k.state = TCPState::synReceived;
  k.synDue = true;
  k.lifeAt = 0;
  ++stats_.opened;
  schedule(k);
  wantTransmit(k);
  deliver();
  return {};
}

void Engine::refuse(ConnID id, bool reset) {
  Connection* c = find(id);
  if (!c || c->state != TCPState::synHeld) return;
  c->user = nullptr;
  if (reset) sendReset(c->tuple, 0, c->irs + 1, kRST | kACK);
  kill(*c, CloseReason::aborted);
  deliver();
}

Result<ConnID> Engine::connect(const Address& remote, std::uint16_t port, Time now, const Address& local) {
  now_ = now;
  Address from = local;
  if (from.valid()) {
    if (!canSendFrom(from) || from.family != remote.family) return fail(errs::notSpoofing());
  } else {
    for (const Address& a : opt_.addresses)
      if (a.family == remote.family) {
        from = a;
        break;
      }
    if (!from.valid()) return fail(errs::noLocalAddress());
  }
  if (live_ >= opt_.maxConnections) return fail(errs::tooManyConnections());
  Tuple t{from, remote, 0, port};
  for (std::uint32_t n = 0; n < kEphemeralCount; ++n) {
    t.localPort = std::uint16_t(kEphemeralFirst + nextPort_);
    nextPort_ = std::uint16_t((nextPort_ + 1) % kEphemeralCount);
    if (!lookup(t)) break;
    t.localPort = 0;
  }
  if (t.localPort == 0) return fail(errs::portsExhausted());
  Connection* c = allocate(t);
  if (!c) return fail(errs::tooManyConnections());
  initConnection(*c, now);
  c->mss = std::uint16_t(ourMSS(t.local.family) - 12);
  c->cc = Congestion(opt_.congestion, c->mss);
  c->state = TCPState::synSent;
  c->synDue = true;
  ++stats_.opened;
  wantTransmit(*c);
  return ConnID{c->index, c->generation};
}

Spans Engine::readable(ConnID id) const {
  Connection* c = find(id);
  if (!c || !c->buffers) return {};
  if (c->state == TCPState::closed && c->reason != CloseReason::normal) return {};
  return c->recvBuf().readable();
}

void Engine::consume(ConnID id, std::size_t n, Time now) {
  now_ = now;
  Connection* c = find(id);
  if (!c || !c->buffers) return;
  c->recvBuf().consume(std::min(n, c->recvBuf().size()));
  if (c->synchronized() && c->canReceive() && c->windowUpdateDue(*this)) {
    c->ackNow = true;
    wantTransmit(*c);
  }
}

bool Engine::finished(ConnID id) const {
  Connection* c = find(id);
  if (!c) return true;
  bool drained = !c->buffers || c->recvBuf().empty();
  if (c->state == TCPState::closed) return drained || c->reason != CloseReason::normal;
  return c->finReceived && drained;
}

bool Engine::canWrite(ConnID id) const {
  Connection* c = find(id);
  if (!c || !c->buffers || c->finQueued) return false;
  switch (c->state) {
    case TCPState::synSent:
    case TCPState::synReceived:
    case TCPState::established:
    case TCPState::closeWait:
      return true;
    default:
      return false;
  }
}

MutableSpans Engine::writable(ConnID id) {
  if (!canWrite(id)) return {};
  Connection& c = *find(id);
  growSendBuffer(c);
  return c.sendBuf().room();
}

void Engine::commit(ConnID id, std::size_t n, Time now) {
  now_ = now;
  if (!canWrite(id) || n == 0) return;
  Connection& c = *find(id);
  c.sendBuf().commit(std::min(n, c.sendBuf().free()));
  wantTransmit(c);
}

std::size_t Engine::write(ConnID id, std::span<const std::uint8_t> data, Time now) {
  if (!canWrite(id)) return 0;
  Connection& c = *find(id);
  now_ = now;
  growSendBuffer(c);
  std::size_t n = c.sendBuf().append(data);
  if (n) wantTransmit(c);
  return n;
}

std::size_t Engine::unacknowledged(ConnID id) const {
  Connection* c = find(id);
  return c && c->buffers ? c->sendBuf().size() : 0;
}

void Engine::shutdown(ConnID id, Time now) {
  now_ = now;
  Connection* c = find(id);
  if (!c || c->finQueued) return;
  switch (c->state) {
    case TCPState::synSent:
    case TCPState::synReceived:
      c->finQueued = true;  // FIN-WAIT-1 once established
      return;
    case TCPState::established:
      c->state = TCPState::finWait1;
      break;
    case TCPState::closeWait:
      c->state = TCPState::lastAck;
      break;
    default:
      return;
  }
  c->finQueued = true;
  wantTransmit(*c);
}

bool Engine::letGo(Connection& c, ConnID id) {
  c.user = nullptr;
  c.orphan = true;
  if (c.state == TCPState::synHeld) {
    refuse(id);
    return true;
  }
  if (c.state == TCPState::closed) {
    dead_.push_back(c.index);
    deliver();
    return true;
  }
  return false;
}

void Engine::close(ConnID id, Time now) {
  now_ = now;
  Connection* c = find(id);
  if (!c || letGo(*c, id)) return;
  switch (c->state) {
    case TCPState::synSent:
      kill(*c, CloseReason::aborted);
      break;
    case TCPState::timeWait:
      dropBuffers(*c);
      break;
    default:
      if (c->buffers && !c->recvBuf().empty()) {
        // Unread data is lost data: the peer learns so from a reset.
        abort(id);
        return;
      }
      shutdown(id, now);
      c->lifeAt = now + kOrphanTimeout;
      schedule(*c);
      break;
  }
  deliver();
}

void Engine::abort(ConnID id) {
  Connection* c = find(id);
  if (!c || letGo(*c, id)) return;
  switch (c->state) {
    case TCPState::synSent:
    case TCPState::timeWait:
      kill(*c, CloseReason::aborted);
      break;
    default:
      sendReset(c->tuple, c->sndNxt, c->rcvNxt, kRST | kACK);
      kill(*c, CloseReason::aborted);
      break;
  }
  deliver();
}

}  // namespace marlevo::tcpip

