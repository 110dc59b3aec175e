// A synchronized connection: which segments it takes, how it acknowledges
// them (delayed, at once, with SACK blocks), its receive window (never
// uninitialised, zero-window probes answered, shared across connections),
// and how it sends within the peer's window and its own congestion window.

#include <functional>

#include <gtest/gtest.h>

#include "script.hpp"

namespace marlevo::tcpip {
namespace {

using namespace testing;

Bytes data(std::size_t n, char c = 'x') { return Bytes(n, std::uint8_t(c)); }

TEST(Established, SegmentRulesOfRFC5961AndPAWS) {
  struct Case {
    const char* name;
    std::function<void(Script&)> send;
    std::uint8_t answer;  // flags of the one answer, 0 for none
    TCPState after;
  };
  // The peer's next sequence number is irs+1; our window is 256 KiB.
  const Case cases[] = {
      {"RST at rcvNxt", [](Script& s) { s.sendRel(1, 0, kRST, 0); }, 0, TCPState::closed},
      {"RST in window", [](Script& s) { s.sendRel(100, 0, kRST, 0); }, kACK, TCPState::established},
      {"RST outside window", [](Script& s) { s.sendRel(1u << 30, 0, kRST, 0); }, 0, TCPState::established},
      {"SYN in window", [](Script& s) { s.sendRel(1, 1, kSYN, 1000); }, kACK, TCPState::established},
      {"SYN outside window", [](Script& s) { s.sendRel(1u << 30, 1, kSYN, 1000); }, kACK, TCPState::established},
      {"ACK of unsent data", [](Script& s) { s.sendRel(1, 1000, kACK, 1000); }, kACK, TCPState::established},
      {"old timestamp", [](Script& s) { s.sendRel(1, 1, kACK, 1000, {.ts = true, .tsVal = 1}, data(10)); }, kACK,
       TCPState::established},
      {"data already seen", [](Script& s) { s.sendRel(1u - 100, 1, kACK, 1000, {.ts = true, .tsVal = 100}, data(50)); },
       kACK, TCPState::established},
      {"data beyond window", [](Script& s) { s.sendRel(1u << 20, 1, kACK, 1000, {.ts = true, .tsVal = 100}, data(50)); },
       kACK, TCPState::established},
      {"data without ACK", [](Script& s) { s.sendRel(1, 0, kPSH, 1000, {.ts = true, .tsVal = 100}, data(50)); }, 0,
       TCPState::established},
  };
  for (const Case& c : cases) {
    Script s;
    s.establish({.mss = 1460, .ws = 7, .sackPerm = true, .ts = true, .tsVal = 50});
    c.send(s);
    auto out = s.take();
    ASSERT_EQ(out.size(), c.answer ? 1u : 0u) << c.name;
    if (c.answer) {
      EXPECT_EQ(out[0].flags, c.answer) << c.name;
      EXPECT_EQ(out[0].ack, s.irs + 1) << c.name;
      EXPECT_EQ(out[0].seq, s.iss + 1) << c.name;
    }
    EXPECT_EQ(s.state(), c.after) << c.name;
    EXPECT_EQ(s.read(), "") << c.name;  // nothing of it was taken as data
  }
}

TEST(Established, AcknowledgesEverySecondSegmentAndDelaysALoneOne) {
  Script s;
  s.establish();
  s.sendRel(1, 1, kACK, 1000, {}, data(1000));
  EXPECT_TRUE(s.take().empty());  // one segment: the ACK waits
  s.tick(kDelayedAck + kMillisecond);
  Seg a = s.takeOne();
  EXPECT_EQ(a.ack, s.irs + 1001);
  // Two segments in one batch get one ACK, at the end of it.
  s.engine->input(tcpPacket(s.remote, s.remotePort, s.local, s.localPort, s.irs + 1001, s.iss + 1, kACK, 1000, {},
                            data(1000)),
                  s.now);
  s.engine->input(tcpPacket(s.remote, s.remotePort, s.local, s.localPort, s.irs + 2001, s.iss + 1, kACK, 1000, {},
                            data(1000)),
                  s.now);
  EXPECT_EQ(s.engine->outboundSize(), 0u);
  s.engine->flush(s.now);
  EXPECT_EQ(s.takeOne().ack, s.irs + 3001);
  // Data the user writes in the meantime carries the ACK instead.
  s.sendRel(3001, 1, kACK, 1000, {}, data(10));
  s.write("reply");
  Seg r = s.takeOne();
  EXPECT_EQ(r.ack, s.irs + 3011);
  EXPECT_EQ(r.payload.size(), 5u);
  s.tick(kDelayedAck + kMillisecond);
  EXPECT_TRUE(s.take().empty());
}

TEST(Established, OutOfOrderDataIsAcknowledgedAtOnceWithSackBlocks) {
  for (bool sack : {true, false}) {
    for (bool ts : {false, true}) {
      Script s;
      s.establish({.mss = 1460, .ws = 7, .sackPerm = sack, .ts = ts, .tsVal = 10});
      Opts o{.ts = ts, .tsVal = 20};
      // Segments 2, 4 and 6 (of 1000 bytes) arrive; 1, 3 and 5 are missing.
      for (std::uint32_t k : {2u, 4u, 6u}) s.sendRel(1 + 1000 * (k - 1), 1, kACK, 1000, o, data(1000, char('0' + k)));
      auto out = s.take();
      ASSERT_EQ(out.size(), 3u);  // a duplicate ACK for each
      for (auto& a : out) EXPECT_EQ(a.ack, s.irs + 1);
      if (!sack) {
        // Without the peer's permission, no blocks.
        EXPECT_TRUE(out.back().sack.empty());
      } else {
        // Offering SACK and then sending no blocks would stall Linux until
        // its RTO: every duplicate ACK carries them, newest first.
        ASSERT_EQ(out.back().sack.size(), 3u);
        EXPECT_EQ(out.back().sack[0], (SackBlock{s.irs + 5001, s.irs + 6001}));
        EXPECT_EQ(out.back().sack[1], (SackBlock{s.irs + 3001, s.irs + 4001}));
        EXPECT_EQ(out.back().sack[2], (SackBlock{s.irs + 1001, s.irs + 2001}));
      }
      // The holes fill; each fill is acknowledged at once.
      s.sendRel(1, 1, kACK, 1000, o, data(1000, '1'));
      Seg a1 = s.takeOne();
      EXPECT_EQ(a1.ack, s.irs + 2001);
      if (sack) {
        ASSERT_EQ(a1.sack.size(), 2u);
        EXPECT_EQ(a1.sack[0], (SackBlock{s.irs + 5001, s.irs + 6001}));
      }
      s.sendRel(2001, 1, kACK, 1000, o, data(1000, '3'));
      s.sendRel(4001, 1, kACK, 1000, o, data(1000, '5'));
      auto fin = s.take();
      ASSERT_FALSE(fin.empty());
      EXPECT_EQ(fin.back().ack, s.irs + 6001);
      EXPECT_TRUE(fin.back().sack.empty());
      std::string got = s.read();
      ASSERT_EQ(got.size(), 6000u);
      for (int k = 0; k < 6; ++k) EXPECT_EQ(got[std::size_t(k) * 1000], '1' + k);
    }
  }
}

TEST(Established, ZeroWindowProbesAreAnswered) {
  EngineOptions o = Script::defaults();
  o.receiveBuffer = 4096;
  Script s(o);
  s.establish();
  // Fill the window the handshake advertised.
  std::uint32_t wnd = s.tcb().rcvAdv - s.tcb().rcvNxt;
  ASSERT_GT(wnd, 0u);
  s.sendRel(1, 1, kACK, 1000, {}, data(wnd));
  s.tick(kDelayedAck + kMillisecond);
  Seg full = s.take().back();
  EXPECT_EQ(full.ack, s.irs + 1 + wnd);
  EXPECT_EQ(full.window, 0);
  // Linux's probe (one below rcvNxt, no data) and a one-byte probe both
  // get an ACK with the current window; the byte is not taken.
  s.sendRel(wnd, 1, kACK, 1000);
  Seg p1 = s.takeOne();
  EXPECT_EQ(p1.window, 0);
  EXPECT_EQ(p1.ack, s.irs + 1 + wnd);
  s.sendRel(1 + wnd, 1, kACK, 1000, {}, data(1, 'z'));
  Seg p2 = s.takeOne();
  EXPECT_EQ(p2.window, 0);
  EXPECT_EQ(p2.ack, s.irs + 1 + wnd);
  // Reading reopens the window, and the engine says so unasked.
  EXPECT_EQ(s.read().size(), wnd);
  Seg update = s.takeOne();
  EXPECT_EQ(update.ack, s.irs + 1 + wnd);
  EXPECT_GT(update.window, 0);
  // A closed window still takes the ACKs of segments it cannot take.
  Script t(o);
  t.establish();
  std::uint32_t w2 = t.tcb().rcvAdv - t.tcb().rcvNxt;
  t.sendRel(1, 1, kACK, 1000, {}, data(w2));
  t.take();
  t.write("abc");
  t.take();
  t.sendRel(1 + w2, 4, kACK, 1000, {}, data(10));
  EXPECT_EQ(t.engine->unacknowledged(t.id), 0u);
}

TEST(Established, WindowsShareTheReceiveBudget) {
  // Fifty connections with 1 MiB windows each would let fast senders
  // overflow a 500-packet device queue; the budget keeps their sum bounded
  // once each has moved its window on.
  EngineOptions o = Script::defaults();
  o.receiveBuffer = 1 << 20;
  Script s(o);
  const std::uint64_t budget = kDefaultReceiveBudgetSegments * 1460;
  struct Flow {
    std::uint16_t port;
    std::uint32_t iss;
    ConnID id;
    std::uint32_t sent = 1;
  };
  std::vector<Flow> flows;
  for (int i = 0; i < 50; ++i) {
    s.remotePort = std::uint16_t(2000 + i);
    s.establish();
    flows.push_back({s.remotePort, s.iss, s.id});
  }
  // Each peer fills whatever window it was given, three times over, and
  // the application reads it all.
  for (int round = 0; round < 3; ++round) {
    for (Flow& f : flows) {
      s.remotePort = f.port;
      s.iss = f.iss;
      s.id = f.id;
      const Connection* c = s.engine->inspect(f.id);
      std::uint32_t wnd = c->rcvAdv - c->rcvNxt;
      while (wnd > 0) {
        std::uint32_t n = std::min<std::uint32_t>(wnd, 1460);
        s.sendRel(f.sent, 1, kACK, 1000, {}, data(n));
        f.sent += n;
        wnd -= n;
      }
      s.read();
    }
    s.tick(kDelayedAck + kMillisecond);
    s.take();
  }
  std::uint64_t total = 0;
  for (const Flow& f : flows) {
    const Connection* c = s.engine->inspect(f.id);
    total += c->rcvAdv - c->rcvNxt;
  }
  EXPECT_LE(total, budget + 50 * 1460);
  // A lone connection gets its whole buffer, up to the budget.
  Script one(o);
  one.establish();
  one.sendRel(1, 1, kACK, 1000, {}, data(1000));
  one.read();
  one.tick(kDelayedAck + kMillisecond);
  one.take();
  EXPECT_GE(one.tcb().rcvAdv - one.tcb().rcvNxt, std::min<std::uint64_t>(budget, 1 << 20) - 1460);
}

TEST(Established, SendsWithinInitialCongestionAndPeerWindows) {
  Script s;
  s.establish({.mss = 1000, .ws = 0, .sackPerm = true}, 65535);
  std::string big(100'000, 'd');
  s.write(big);
  auto first = s.take();
  ASSERT_EQ(first.size(), 10u);  // the initial window
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i].payload.size(), 1000u);
    EXPECT_EQ(first[i].seq, s.iss + 1 + 1000 * i);
  }
  // Each acknowledged byte in slow start opens one more.
  s.sendRel(1, 2001, kACK, 65535);
  EXPECT_EQ(s.take().size(), 4u);
  // The peer's window caps what is in flight: 14000 sent, window 15000
  // from ack 2001 leaves 3000.
  s.sendRel(1, 4001, kACK, 15000 / 1);
  auto w = s.take();
  std::uint32_t end = w.empty() ? 0 : w.back().seq + std::uint32_t(w.back().payload.size()) - s.iss;
  EXPECT_LE(end, 4001u + 15000u);
  // A shut window: nothing, then probes with backoff.
  s.sendRel(1, end, kACK, 0);
  EXPECT_TRUE(s.take().empty());
  s.runFor(kInitialRTO + kSecond);
  auto probes = s.take();
  ASSERT_FALSE(probes.empty());
  EXPECT_EQ(probes[0].seq, s.iss + end - 1);
  EXPECT_TRUE(probes[0].payload.empty());
  // The answer opens it again: data flows.
  s.sendRel(1, end, kACK, 30000);
  auto again = s.take();
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again[0].seq, s.iss + end);
  EXPECT_EQ(again[0].payload.size(), 1000u);
}

}  // namespace
}  // namespace marlevo::tcpip
