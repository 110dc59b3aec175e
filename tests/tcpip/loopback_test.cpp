// Two engines joined by a simulated link that loses, duplicates, reorders
// and delays packets: a client and a server transfer data both ways at
// once, half-close, and every byte must arrive intact and in order, with
// the clock the test drives. The cases cover both congestion controls,
// both address families, and a reader slow enough to shut its window (the
// window probes and their answers get lost too).

#include <deque>
#include <cstdio>
#include <cstdlib>
#include <random>

#include <gtest/gtest.h>

#include "script.hpp"

namespace marlevo::tcpip {
namespace {

using namespace testing;

std::uint8_t pattern(std::uint64_t i, std::uint8_t salt) {
  std::uint64_t x = (i + 1) * 0x9e3779b97f4a7c15ull ^ salt;
  return std::uint8_t(x >> 56 ^ x >> 23);
}

struct Impairment {
  double loss = 0;
  double duplicate = 0;
  double reorder = 0;  // share of packets held back behind a few others
};

class Link {
 public:
  Link(Impairment imp, std::uint32_t seed, Time delay) : imp_(imp), rng_(seed), delay_(delay) {}
  void carry(Engine& from, Time now) {
    for (std::size_t i = 0; i < from.outboundSize(); ++i) {
      auto p = from.outbound(i);
      if (chance(imp_.loss)) continue;
      Time at = now + delay_;
      if (chance(imp_.reorder)) at += delay_ * 3 + Time(rng_() % 2000) * 1000;
      queue_.push_back({at, Bytes(p.begin(), p.end())});
      if (chance(imp_.duplicate)) queue_.push_back({at + 1000, Bytes(p.begin(), p.end())});
    }
    from.release(from.outboundSize());
  }
  void deliver(Engine& to, Time now) {
    // Packets leave in arrival-time order; equal times keep their order.
    std::stable_sort(queue_.begin(), queue_.end(), [](auto& a, auto& b) { return a.first < b.first; });
    while (!queue_.empty() && queue_.front().first <= now) {
      to.input(queue_.front().second, now);
      queue_.pop_front();
    }
  }
  std::optional<Time> next() const {
    std::optional<Time> t;
    for (auto& [at, p] : queue_)
      if (!t || at < *t) t = at;
    return t;
  }

 private:
  bool chance(double p) { return p > 0 && std::uniform_real_distribution<>(0, 1)(rng_) < p; }
  Impairment imp_;
  std::mt19937 rng_;
  Time delay_;
  std::deque<std::pair<Time, Bytes>> queue_;
};

// One side's application: writes `total` bytes of its pattern, then
// shuts its side, and checks what it reads against the peer's pattern.
struct App {
  std::uint8_t salt;
  std::uint8_t peerSalt;
  std::uint64_t total;
  std::uint64_t written = 0;
  std::uint64_t read = 0;
  bool shut = false;
  bool eof = false;
  bool corrupt = false;
  std::size_t readChunk = SIZE_MAX;

  void run(Engine& e, ConnID id, Time now) {
    if (!e.alive(id)) return;
    while (written < total && e.canWrite(id)) {
      MutableSpans room = e.writable(id);
      std::size_t n = 0;
      for (auto part : {room.a, room.b})
        for (std::size_t i = 0; i < part.size() && written + n < total; ++i, ++n) part[i] = pattern(written + n, salt);
      if (n == 0) break;
      e.commit(id, n, now);
      written += n;
    }
    if (written == total && !shut) {
      e.shutdown(id, now);
      shut = true;
    }
    Spans in = e.readable(id);
    std::size_t n = 0;
    for (auto part : {in.a, in.b})
      for (std::size_t i = 0; i < part.size() && n < readChunk; ++i, ++n)
        if (part[i] != pattern(read + n, peerSalt)) corrupt = true;
    if (n) e.consume(id, n, now);
    read += n;
    if (e.finished(id)) eof = true;
  }
};

struct Case {
  const char* name;
  Impairment imp;
  CongestionAlgorithm cc = CongestionAlgorithm::cubic;
  bool v6 = false;
  std::size_t slowReader = 0;  // bytes the server reads per millisecond, 0 for all
  std::uint64_t bytes = 1 << 20;
  // Whether the client's send buffer must outgrow its first size (a fast
  // path with a wide window) or must not (a peer whose window is small).
  std::optional<bool> sendBufferGrows;
};

class Pair : public EngineHandler {
 public:
  void onRequest(ConnID id, const Tuple&) override { requests.push_back(id); }
  void onEvents(void*, std::uint8_t, CloseReason) override {}
  void onDatagram(const Tuple&, std::span<const std::uint8_t>) override {}
  void onICMP(std::span<const std::uint8_t>) override {}
  std::vector<ConnID> requests;
};

void transfer(const Case& c, std::uint32_t seed) {
  SCOPED_TRACE(c.name);
  Pair hc, hs;
  Address ca = addr(c.v6 ? "fd00::a" : "10.0.0.10"), sa = addr(c.v6 ? "fd00::b" : "10.0.0.11");
  EngineOptions oc = Script::defaults(), os = Script::defaults();
  oc.listen = false;
  oc.addresses = {ca};
  os.addresses = {sa};
  oc.congestion = os.congestion = c.cc;
  oc.secret = seed;
  os.secret = seed * 7 + 1;
  if (c.slowReader) os.receiveBuffer = 64 * 1024;
  Time now = 1000 * kSecond;
  Engine client(oc, hc, now), server(os, hs, now);
  Link up(c.imp, seed, 200'000), down(c.imp, seed + 1, 200'000);
  auto id = client.connect(sa, 443, now);
  ASSERT_TRUE(id);
  int cu = 0, su = 0;  // users: a connection nobody holds is freed when it closes
  client.setUser(*id, &cu);
  ConnID sid;
  App ac{1, 2, c.bytes}, as{2, 1, c.bytes / 2};
  if (c.slowReader) as.readChunk = c.slowReader;
  Time limit = now + 900 * kSecond;
  Time lastRead = now;
  std::size_t sendBuffer = 0;
  while (now < limit) {
    client.flush(now);
    server.flush(now);
    up.carry(client, now);
    down.carry(server, now);
    up.deliver(server, now);
    down.deliver(client, now);
    if (!sid.valid() && !hs.requests.empty()) {
      sid = hs.requests[0];
      server.setUser(sid, &su);
      ASSERT_TRUE(server.accept(sid, now));
    }
    ac.run(client, *id, now);
    if (const Connection* k = client.inspect(*id); k && k->buffers)
      sendBuffer = std::max(sendBuffer, k->buffers->send.capacity());
    if (sid.valid() && (!c.slowReader || now - lastRead >= kMillisecond)) {
      as.run(server, sid, now);
      lastRead = now;
    }
    client.flush(now);
    server.flush(now);
    if (ac.eof && as.eof && ac.read == as.total && as.read == ac.total) break;
    Time next = now + kMillisecond;
    for (auto t : {client.nextTimer(), server.nextTimer(), up.next(), down.next()})
      if (t && *t > now && *t < next) next = *t;
    if (client.outboundSize() || server.outboundSize()) next = now;
    now = next;
    client.advance(now);
    server.advance(now);
  }
  auto dump = [&](const char* who, Engine& e, ConnID i) {
    const Connection* k = e.inspect(i);
    if (!k) {
      std::printf("%s gone\n", who);
      return;
    }
    std::printf("%s %s una=%u nxt=%u wnd=%u unsent=%u sb=%zu out=%u lost=%u sacked=%u cwnd=%u kind=%d xmitAt=%lld now=%lld rcvNxt=%u rcvAdv=%u unread=%zu free=%zu ooo=%zu fin=%d finQ=%d finSent=%d rec=%d\n", who,
                stateName(k->state), k->sndUna - k->iss, k->sndNxt - k->iss, k->sndWnd, k->unsentBytes(),
                k->buffers ? k->buffers->sent.size() : 0, k->buffers ? k->buffers->sent.outstanding() : 0,
                k->buffers ? k->buffers->sent.lostBytes() : 0, k->buffers ? k->buffers->sent.sackedBytes() : 0,
                k->cc.cwnd(), int(k->xmitKind), (long long)k->xmitAt, (long long)now, k->rcvNxt - k->irs,
                k->rcvAdv - k->irs, k->buffers ? k->buffers->receive.size() : 0,
                k->buffers ? k->buffers->receive.free() : 0, k->ooo.size(), k->finReceived, k->finQueued,
                k->finSent, int(k->recovery));
  };
  if (std::getenv("LOOPBACK_STATS")) {
    for (Engine* e : {&client, &server}) {
      auto& st = e->stats();
      std::printf("%-32s %6.2f s  out %llu  retrans %llu  timeouts %llu  probes %llu  recoveries %llu\n", c.name,
                  double(now - 1000 * kSecond) / kSecond, (unsigned long long)st.segmentsOut,
                  (unsigned long long)st.retransmits, (unsigned long long)st.timeouts, (unsigned long long)st.probes,
                  (unsigned long long)st.recoveries);
    }
  }
  if (now >= limit) {
    dump("client", client, *id);
    dump("server", server, sid);
    std::printf("client written %llu read %llu; server written %llu read %llu\n", (unsigned long long)ac.written,
                (unsigned long long)ac.read, (unsigned long long)as.written, (unsigned long long)as.read);
  }
  EXPECT_FALSE(ac.corrupt);
  EXPECT_FALSE(as.corrupt);
  EXPECT_EQ(as.read, ac.total);
  EXPECT_EQ(ac.read, as.total);
  EXPECT_TRUE(ac.eof && as.eof);
  EXPECT_LT(now, limit) << "did not finish";
  if (c.sendBufferGrows) {
    EXPECT_EQ(sendBuffer > oc.initialSendBuffer, *c.sendBufferGrows) << "send buffer " << sendBuffer;
    EXPECT_LE(sendBuffer, oc.sendBuffer);
  }
}

TEST(Loopback, TransfersSurviveAnImpairedLink) {
  const Case cases[] = {
      {"clean", {}, CongestionAlgorithm::cubic, false, 0, 8 << 20, true},
      {"1% loss", {.loss = 0.01}},
      {"5% loss", {.loss = 0.05}},
      {"reordering", {.reorder = 0.03}},
      {"duplication", {.duplicate = 0.03}},
      {"all at once", {.loss = 0.02, .duplicate = 0.02, .reorder = 0.02}},
      {"NewReno with loss", {.loss = 0.02}, CongestionAlgorithm::newReno},
      {"IPv6 with loss", {.loss = 0.02}, CongestionAlgorithm::cubic, true},
      {"slow reader, shut window, loss", {.loss = 0.02}, CongestionAlgorithm::cubic, false, 2000, 256 * 1024, false},
  };
  std::uint32_t seed = 1;
  for (const Case& c : cases) transfer(c, seed++);
}

}  // namespace
}  // namespace marlevo::tcpip
