// Arbitrary segments against two engines: one only listening, one with an
// established connection (reached by a scripted handshake), fed with raw
// packets, segments on that connection with fuzzed numbers, flags, options
// and payload, the passing of time and application calls. Nothing may
// crash, and every packet an engine sends must parse, checksum and fit the
// MTU.
//
// Input: records of [kind][length][bytes]; kind picks what the bytes are.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tcpip/checksum.hpp"
#include "tcpip/engine.hpp"
#include "tcpip/wire.hpp"

namespace {

using namespace marlevo::tcpip;

class Handler : public EngineHandler {
 public:
  std::vector<ConnID> requests;
  void onRequest(ConnID id, const Tuple&) override { requests.push_back(id); }
  void onEvents(void*, std::uint8_t, CloseReason) override {}
  void onDatagram(const Tuple&, std::span<const std::uint8_t>) override {}
  void onICMP(std::span<const std::uint8_t>) override {}
};

constexpr int kMTU = 1500;

// Builds a TCP segment from `peer` to `self` with raw option bytes.
std::vector<std::uint8_t> segment(const Tuple& t, std::uint32_t seq, std::uint32_t ack, std::uint8_t flags,
                                  std::uint16_t window, std::span<const std::uint8_t> options,
                                  std::span<const std::uint8_t> payload) {
  std::size_t opt = std::min<std::size_t>(options.size(), 40);
  std::size_t hl = kTCPHeader + ((opt + 3) & ~std::size_t(3));
  std::size_t ih = ipHeaderSize(t.local.family);
  std::size_t body = std::min(payload.size(), std::size_t(kMTU) - ih - hl);
  std::vector<std::uint8_t> p(ih + hl + body, 0);
  writeIPHeader(p.data(), t.remote, t.local, kProtoTCP, hl + body, 1, true);
  std::uint8_t* h = p.data() + ih;
  store16(h, t.remotePort);
  store16(h + 2, t.localPort);
  store32(h + 4, seq);
  store32(h + 8, ack);
  h[12] = std::uint8_t((hl / 4) << 4);
  h[13] = flags;
  store16(h + 14, window);
  if (opt) std::memcpy(h + kTCPHeader, options.data(), opt);
  if (body) std::memcpy(h + hl, payload.data(), body);
  Checksum c;
  c.add(t.remote.data(), t.remote.size());
  c.add(t.local.data(), t.local.size());
  if (t.local.family == 4) {
    c.add16(kProtoTCP);
    c.add16(std::uint16_t(hl + body));
  } else {
    c.add32(std::uint32_t(hl + body));
    c.add16(kProtoTCP);
  }
  c.add(h, hl + body);
  store16(h + 16, c.value());
  return p;
}

void checkOutput(Engine& e) {
  for (std::size_t i = 0; i < e.outboundSize(); ++i) {
    auto p = e.outbound(i);
    if (p.size() > std::size_t(kMTU)) __builtin_trap();
    IPPacket ip;
    if (parseIP(p, ip) != Malformed::none) __builtin_trap();
    if (ip.protocol == kProtoTCP) {
      TCPHeader h;
      if (parseTCP(ip, h) != Malformed::none) __builtin_trap();
    }
  }
  e.release(e.outboundSize());
}

struct Bed {
  Handler handler;
  Time now = 1000 * kSecond;
  Engine engine;
  Tuple t;
  ConnID id;
  std::uint32_t irs = 5000, iss = 0;
  int user = 0;

  explicit Bed(bool v6) : engine(options(), handler, now) {
    marlevo::IPAddr local = *marlevo::IPAddr::parse(v6 ? "fd00::1" : "10.0.0.1");
    marlevo::IPAddr remote = *marlevo::IPAddr::parse(v6 ? "fd00::2" : "10.0.0.2");
    t = Tuple{Address::from(local), Address::from(remote), 80, 40000};
  }
  static EngineOptions options() {
    EngineOptions o;
    o.mtu = kMTU;
    o.listen = true;
    o.promiscuous = o.spoofing = true;
    o.secret = 1;
    o.sendBuffer = o.receiveBuffer = 16 * 1024;
    o.initialSendBuffer = 4 * 1024;  // so that the send buffer grows too
    o.maxConnections = 64;
    o.linkQueue = 16;
    return o;
  }
  void in(const std::vector<std::uint8_t>& p) {
    engine.input(p, now);
    for (ConnID r : handler.requests) {
      if (!engine.alive(r)) continue;
      (void)engine.accept(r, now);
      // The listening bed's application acts on what it accepted last.
      if (!engine.alive(id)) id = r, engine.setUser(r, &user);
    }
    handler.requests.clear();
    engine.flush(now);
    checkOutput(engine);
  }
  // SYN with every option, accept, our SYN-ACK, the final ACK.
  void establish() {
    const std::uint8_t opts[] = {2, 4, 5, 180, 4, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0, 1, 3, 3, 7};
    engine.input(segment(t, irs, 0, kSYN, 65535, opts, {}), now);
    if (handler.requests.empty()) return;
    id = handler.requests.back();
    handler.requests.clear();
    engine.setUser(id, &user);
    (void)engine.accept(id, now);
    engine.flush(now);
    for (std::size_t i = 0; i < engine.outboundSize(); ++i) {
      IPPacket ip;
      TCPHeader h;
      if (parseIP(engine.outbound(i), ip) == Malformed::none && parseTCP(ip, h) == Malformed::none) iss = h.seq;
    }
    engine.release(engine.outboundSize());
    in(segment(t, irs + 1, iss + 1, kACK, 65535, {}, {}));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  Bed listening(data[0] & 1);
  Bed open(data[0] & 2);
  open.establish();
  std::size_t at = 1;
  while (at + 3 <= size) {
    std::uint8_t kind = data[at];
    std::size_t len = std::min<std::size_t>(std::size_t(data[at + 1]) << 8 | data[at + 2], size - at - 3);
    std::span<const std::uint8_t> b(data + at + 3, len);
    at += 3 + len;
    Bed& bed = (kind & 0x80) ? listening : open;
    switch (kind & 7) {
      case 0:  // a raw packet
        bed.engine.input(b, bed.now);
        bed.engine.flush(bed.now);
        checkOutput(bed.engine);
        break;
      case 1:
      case 2: {  // a segment on the connection (2: relative to what was seen)
        if (b.size() < 12) break;
        std::uint32_t seq = load32(b.data()), ack = load32(b.data() + 4);
        if ((kind & 7) == 2) {
          seq = bed.irs + 1 + (seq & 0xffff);
          ack = bed.iss + 1 + (ack & 0xffff);
        }
        std::size_t opt = b[10] % 41;
        auto rest = b.subspan(12);
        auto options = rest.first(std::min(opt, rest.size()));
        auto payload = rest.subspan(options.size());
        bed.in(segment(bed.t, seq, ack, b[8], std::uint16_t(b[9] << 8 | b[11]), options, payload));
        break;
      }
      case 3:  // time passes
        bed.now += Time(b.empty() ? 1 : b[0]) * 10 * kMillisecond;
        bed.engine.advance(bed.now);
        bed.engine.flush(bed.now);
        checkOutput(bed.engine);
        break;
      case 4: {  // the application
        std::uint8_t what = b.empty() ? 0 : b[0];
        switch (what % 6) {
          case 0:
            bed.engine.write(bed.id, b, bed.now);
            break;
          case 1:
            bed.engine.consume(bed.id, bed.engine.readable(bed.id).size(), bed.now);
            break;
          case 2:
            bed.engine.shutdown(bed.id, bed.now);
            break;
          case 3:
            bed.engine.close(bed.id, bed.now);
            break;
          case 4:
            bed.engine.abort(bed.id);
            break;
          case 5:
            (void)bed.engine.connect(bed.t.remote, std::uint16_t(what * 31), bed.now);
            break;
        }
        bed.engine.flush(bed.now);
        checkOutput(bed.engine);
        break;
      }
      default:
        break;
    }
  }
  return 0;
}
