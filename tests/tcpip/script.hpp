// The scripted peer of the engine tests: builds the segments a remote TCP
// would send (any flags, numbers, options and payload), feeds them to an
// engine at a test-controlled time, and reads back what the engine sends
// as plain values.
#pragma once

// Options are written as designated initialisers naming only what a case
// sets; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "tcpip/engine.hpp"
#include "tcpip/wire.hpp"

namespace marlevo::tcpip::testing {

using Bytes = std::vector<std::uint8_t>;

inline Address addr(std::string_view text) {
  auto ip = IPAddr::parse(text);
  if (!ip) throw std::runtime_error("bad test address");
  return Address::from(*ip);
}

inline Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string textOf(Spans s) {
  std::string out(s.a.begin(), s.a.end());
  out.append(s.b.begin(), s.b.end());
  return out;
}

struct Opts {
  std::uint16_t mss = 0;
  std::int8_t ws = -1;
  bool sackPerm = false;
  bool ts = false;
  std::uint32_t tsVal = 0;
  std::uint32_t tsEcr = 0;
  std::vector<SackBlock> sack;
};

// A segment the engine sent, by value.
struct Seg {
  Address src, dst;
  std::uint16_t sport = 0, dport = 0;
  std::uint32_t seq = 0, ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 0;
  std::uint16_t mss = 0;
  std::int8_t ws = -1;
  bool sackPerm = false;
  bool ts = false;
  std::uint32_t tsVal = 0, tsEcr = 0;
  std::vector<SackBlock> sack;
  Bytes payload;
  bool has(std::uint8_t f) const { return (flags & f) != 0; }
};

inline std::string flagText(std::uint8_t f) {
  std::string s;
  if (f & kSYN) s += "S";
  if (f & kFIN) s += "F";
  if (f & kRST) s += "R";
  if (f & kPSH) s += "P";
  if (f & kACK) s += ".";
  return s;
}

class Recorder : public EngineHandler {
 public:
  std::vector<std::pair<ConnID, Tuple>> requests;
  std::vector<std::tuple<void*, std::uint8_t, CloseReason>> events;
  std::vector<std::pair<Tuple, Bytes>> datagrams;
  std::vector<Bytes> icmp;

  void onRequest(ConnID id, const Tuple& t) override { requests.emplace_back(id, t); }
  void onEvents(void* user, std::uint8_t ev, CloseReason r) override { events.emplace_back(user, ev, r); }
  void onDatagram(const Tuple& t, std::span<const std::uint8_t> p) override {
    datagrams.emplace_back(t, Bytes(p.begin(), p.end()));
  }
  void onICMP(std::span<const std::uint8_t> p) override { icmp.emplace_back(p.begin(), p.end()); }

  // Every event reported for `user`, or-ed; the last close reason.
  std::uint8_t eventsFor(void* user, CloseReason* reason = nullptr) const {
    std::uint8_t ev = 0;
    for (auto& [u, e, r] : events)
      if (u == user) {
        ev |= e;
        if (reason && (e & kClosed)) *reason = r;
      }
    return ev;
  }
};

// Parses a TCP packet the engine wrote.
inline std::optional<Seg> parseSeg(std::span<const std::uint8_t> bytes) {
  IPPacket ip;
  if (parseIP(bytes, ip) != Malformed::none || ip.protocol != kProtoTCP) return std::nullopt;
  TCPHeader h;
  if (parseTCP(ip, h) != Malformed::none) return std::nullopt;
  Seg s;
  s.src = ip.src;
  s.dst = ip.dst;
  s.sport = h.srcPort;
  s.dport = h.dstPort;
  s.seq = h.seq;
  s.ack = h.ack;
  s.flags = h.flags;
  s.window = h.window;
  s.mss = h.mss;
  s.ws = h.wscale;
  s.sackPerm = h.sackPermitted;
  s.ts = h.timestamp;
  s.tsVal = h.tsVal;
  s.tsEcr = h.tsEcr;
  s.sack.assign(h.sack.begin(), h.sack.begin() + h.sackCount);
  s.payload.assign(h.payload.begin(), h.payload.end());
  return s;
}

// Builds a whole TCP packet from src:sport to dst:dport.
inline Bytes tcpPacket(const Address& src, std::uint16_t sport, const Address& dst, std::uint16_t dport,
                       std::uint32_t seq, std::uint32_t ack, std::uint8_t flags, std::uint16_t window,
                       const Opts& o = {}, const Bytes& payload = {}) {
  TCPSegment s;
  s.seq = seq;
  s.ack = ack;
  s.flags = flags;
  s.window = window;
  s.mss = o.mss;
  s.wscale = o.ws;
  s.sackPermitted = o.sackPerm;
  s.timestamp = o.ts;
  s.tsVal = o.tsVal;
  s.tsEcr = o.tsEcr;
  s.sackCount = std::uint8_t(std::min<std::size_t>(o.sack.size(), 4));
  for (std::size_t i = 0; i < s.sackCount; ++i) s.sack[i] = o.sack[i];
  Bytes out(kMaxHeaders + payload.size());
  Tuple t{src, dst, sport, dport};
  out.resize(writeTCP(out.data(), t, s, payload, {}, 7));
  return out;
}

// One engine and one scripted remote peer talking to it.
class Script {
 public:
  static constexpr Time kStart = 100 * kSecond;
  // The round trip the handshake measures: local, as behind a TUN device.
  static constexpr Time kHandshakeRtt = 100'000;

  Recorder rec;
  Time now = kStart;
  Address local;
  Address remote;
  std::uint16_t localPort = 80;
  std::uint16_t remotePort = 40000;
  std::unique_ptr<Engine> engine;
  // The peer's sequence numbers: its ISN, and the engine's ISS once known.
  std::uint32_t irs = 1000;
  std::uint32_t iss = 0;
  ConnID id;
  int user = 0;  // the address that stands for the connection's user

  explicit Script(EngineOptions o = defaults(), bool v6 = false) {
    local = addr(v6 ? "fd00::1" : "10.0.0.1");
    remote = addr(v6 ? "fd00::2" : "10.0.0.2");
    if (o.addresses.empty()) o.addresses = {local};
    engine = std::make_unique<Engine>(std::move(o), rec, now);
  }
  static EngineOptions defaults() {
    EngineOptions o;
    o.listen = true;
    o.secret = 42;
    return o;
  }

  Tuple tuple() const { return Tuple{local, remote, localPort, remotePort}; }

  // The peer sends; the engine takes it and gets its turn to answer.
  void send(std::uint32_t seq, std::uint32_t ack, std::uint8_t flags, std::uint16_t window, const Opts& o = {},
            const Bytes& payload = {}) {
    inject(tcpPacket(remote, remotePort, local, localPort, seq, ack, flags, window, o, payload));
  }
  // Sequence numbers relative to the peer's ISN and the engine's ISS.
  void sendRel(std::uint32_t seq, std::uint32_t ack, std::uint8_t flags, std::uint16_t window, const Opts& o = {},
               const Bytes& payload = {}) {
    send(irs + seq, iss + ack, flags, window, o, payload);
  }
  void inject(const Bytes& packet) {
    engine->input(packet, now);
    engine->flush(now);
  }
  void tick(Time d) {
    now += d;
    engine->advance(now);
    engine->flush(now);
  }
  // Runs timers until `until` has passed, a tick at a time.
  void runFor(Time d) {
    Time end = now + d;
    while (now < end) {
      auto next = engine->nextTimer();
      Time step = next && *next > now ? std::min(*next, end) - now : kMillisecond;
      tick(std::max<Time>(step, kMillisecond));
    }
  }
  std::vector<Seg> take() {
    engine->flush(now);
    std::vector<Seg> out;
    for (std::size_t i = 0; i < engine->outboundSize(); ++i)
      if (auto s = parseSeg(engine->outbound(i))) out.push_back(*s);
    engine->release(engine->outboundSize());
    engine->flush(now);
    return out;
  }
  Seg takeOne() {
    auto v = take();
    if (v.size() != 1) throw std::runtime_error("expected one segment, got " + std::to_string(v.size()));
    return v[0];
  }

  // A passive open: SYN with `o`, accept, SYN-ACK (returned), the final
  // ACK. Leaves the connection established with user &user.
  Seg establish(const Opts& o = {.mss = 1460, .ws = 7, .sackPerm = true}, std::uint16_t window = 65535) {
    send(irs, 0, kSYN, 65535, o);
    if (rec.requests.empty()) throw std::runtime_error("no request");
    id = rec.requests.back().first;
    engine->setUser(id, &user);
    if (!engine->accept(id, now)) throw std::runtime_error("accept failed");
    engine->flush(now);
    Seg synack = takeOne();
    iss = synack.seq;
    now += kHandshakeRtt;
    Opts ack;
    if (o.ts) {
      ack.ts = true;
      ack.tsVal = o.tsVal + 1;
      ack.tsEcr = synack.tsVal;
    }
    send(irs + 1, iss + 1, kACK, window, ack);
    return synack;
  }
  const Connection& tcb() const { return *engine->inspect(id); }
  TCPState state() const { return engine->state(id); }
  std::string read() {
    std::string s = textOf(engine->readable(id));
    engine->consume(id, s.size(), now);
    engine->flush(now);
    return s;
  }
  void write(std::string_view data) {
    engine->write(id, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), now);
    engine->flush(now);
  }
};

}  // namespace marlevo::tcpip::testing
