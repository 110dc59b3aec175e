// The engine's building blocks on their own: the byte ring, the range set,
// the timer wheel, the RTT estimator, congestion control and the
// scoreboard's loss detection.

#include <map>
#include <random>

#include <gtest/gtest.h>

#include "script.hpp"
#include "tcpip/congestion.hpp"
#include "tcpip/ranges.hpp"
#include "tcpip/ring.hpp"
#include "tcpip/rtt.hpp"
#include "tcpip/scoreboard.hpp"
#include "tcpip/timer_wheel.hpp"

namespace marlevo::tcpip {
namespace {

using namespace testing;

TEST(ByteRing, WrapsAndWritesAhead) {
  ByteRing r(16);
  EXPECT_EQ(r.capacity(), 16u);
  EXPECT_EQ(r.append(bytesOf("0123456789")), 10u);
  r.consume(8);
  // Out-of-order data lands ahead of the tail and appears on commit.
  r.writeAt(4, bytesOf("WXYZ"));
  r.writeAt(0, bytesOf("abcd"));
  r.commit(8);
  EXPECT_EQ(textOf(r.readable()), "89abcdWXYZ");
  auto v = r.peek(5, 4);
  EXPECT_EQ(textOf(v), "dWXY");
  EXPECT_FALSE(v.b.empty());  // it wrapped
  EXPECT_EQ(r.append(bytesOf("0123456789")), 6u);
  EXPECT_EQ(r.free(), 0u);
  // Growing a full, wrapped ring keeps its bytes in order.
  r.grow(40);
  EXPECT_EQ(r.capacity(), 64u);
  EXPECT_EQ(textOf(r.readable()), "89abcdWXYZ012345");
  EXPECT_EQ(r.free(), 48u);
  EXPECT_EQ(r.append(bytesOf("6789")), 4u);
  EXPECT_EQ(textOf(r.peek(14, 6)), "456789");
  r.grow(32);  // never shrinks
  EXPECT_EQ(r.capacity(), 64u);
}

TEST(SeqRanges, MergesAndReportsNewestFirst) {
  SeqRanges<4> r;
  EXPECT_TRUE(r.add(100, 200));
  EXPECT_TRUE(r.add(300, 400));
  EXPECT_TRUE(r.add(500, 600));
  EXPECT_TRUE(r.add(200, 250));  // touches the first
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0], (SackBlock{100, 250}));
  SackBlock out[4];
  ASSERT_EQ(r.blocks(out, 4), 3u);
  EXPECT_EQ(out[0], (SackBlock{100, 250}));  // grown last
  EXPECT_EQ(out[1], (SackBlock{500, 600}));
  EXPECT_EQ(out[2], (SackBlock{300, 400}));
  EXPECT_TRUE(r.add(350, 550));  // bridges two
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1], (SackBlock{300, 600}));
  EXPECT_TRUE(r.add(700, 710));
  EXPECT_TRUE(r.add(800, 810));
  EXPECT_FALSE(r.add(900, 910));  // a fifth range does not fit
  EXPECT_EQ(r.size(), 4u);
  // Advancing past the first range returns its end as the new edge.
  EXPECT_EQ(r.advance(100), 250u);
  EXPECT_EQ(r.size(), 3u);
  // Across the wrap of sequence space.
  SeqRanges<4> w;
  w.add(0xfffffff0u, 0x10);
  w.add(0x10, 0x20);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w.advance(0xfffffff0u), 0x20u);
}

TEST(TimerWheel, FiresEachNodeOnceAtItsTick) {
  TimerWheel wheel(0);
  std::mt19937 rng(7);
  constexpr int kNodes = 400;
  std::vector<TimerNode> nodes(kNodes);
  std::vector<Time> due(kNodes);
  std::map<std::uint32_t, Time> fired;
  for (int i = 0; i < kNodes; ++i) {
    nodes[i].owner = std::uint32_t(i);
    // From this tick to five hours out, exercising every level and the cap.
    Time at = Time(rng() % 20'000) * kMillisecond;
    if (i % 10 == 0) at = Time(rng() % 18'000) * kSecond;
    due[i] = at;
    wheel.schedule(nodes[i], at);
  }
  // Cancel a few, reschedule a few.
  for (int i = 1; i < kNodes; i += 37) wheel.cancel(nodes[i]);
  for (int i = 2; i < kNodes; i += 41) {
    due[i] = 3 * kSecond;
    wheel.schedule(nodes[i], due[i]);
  }
  Time now = 0;
  while (wheel.size()) {
    auto next = wheel.next();
    ASSERT_TRUE(next);
    ASSERT_GT(*next, now - kMillisecond);
    now = std::max(now, *next);
    wheel.advance(now, [&](TimerNode& n) {
      EXPECT_FALSE(fired.count(n.owner)) << n.owner;
      fired[n.owner] = now;
    });
  }
  for (int i = 0; i < kNodes; ++i) {
    if (i % 37 == 1 && !(i % 41 == 2)) {
      EXPECT_FALSE(fired.count(std::uint32_t(i))) << i;
      continue;
    }
    ASSERT_TRUE(fired.count(std::uint32_t(i))) << i;
    // Never early, and at most a tick late.
    EXPECT_GE(fired[std::uint32_t(i)], due[i]) << i;
    EXPECT_LE(fired[std::uint32_t(i)], due[i] + kMillisecond) << i;
  }
}

TEST(TimerWheel, RescheduleIntoThePastFromItsOwnFiringMovesOn) {
  TimerWheel wheel(0);
  TimerNode n;
  wheel.schedule(n, 5 * kMillisecond);
  int fires = 0;
  wheel.advance(5 * kMillisecond, [&](TimerNode& x) {
    ++fires;
    wheel.schedule(x, 0);  // would loop forever if it landed in the same tick
  });
  EXPECT_EQ(fires, 1);
  wheel.advance(6 * kMillisecond, [&](TimerNode&) { ++fires; });
  EXPECT_EQ(fires, 2);
}

TEST(RttEstimator, FollowsRFC6298) {
  RttEstimator r({kSecond, 200 * kMillisecond, 60 * kSecond});
  EXPECT_EQ(r.rto(0), kSecond);
  r.sample(100 * kMillisecond);
  EXPECT_EQ(r.srtt(), 100 * kMillisecond);
  EXPECT_EQ(r.rttvar(), 50 * kMillisecond);
  EXPECT_EQ(r.base(), 300 * kMillisecond);
  r.sample(200 * kMillisecond);
  // rttvar = 3/4*50 + 1/4*100 = 62.5; srtt = 7/8*100 + 1/8*200 = 112.5
  EXPECT_EQ(r.rttvar(), 62'500'000);
  EXPECT_EQ(r.srtt(), 112'500'000);
  EXPECT_EQ(r.rto(2), 4 * r.base());
  EXPECT_EQ(r.rto(30), 60 * kSecond);
  RttEstimator fast({kSecond, 200 * kMillisecond, 60 * kSecond});
  fast.sample(50'000);
  EXPECT_EQ(fast.base(), 200 * kMillisecond);  // the floor
  EXPECT_EQ(fast.minRtt(), 50'000);
}

TEST(Congestion, SlowStartThenReductionAndGrowth) {
  for (auto algo : {CongestionAlgorithm::cubic, CongestionAlgorithm::newReno}) {
    Congestion c(algo, 1000);
    EXPECT_EQ(c.cwnd(), 10'000u);
    c.onAck(5000, kSecond, kMillisecond, true);
    EXPECT_EQ(c.cwnd(), 15'000u);
    c.onAck(5000, kSecond, kMillisecond, false);  // application-limited: no growth
    EXPECT_EQ(c.cwnd(), 15'000u);
    c.onCongestion(kSecond, 15'000);
    std::uint32_t want = algo == CongestionAlgorithm::cubic ? 10'500u : 7'500u;
    EXPECT_EQ(c.ssthresh(), want);
    c.endRecovery();
    EXPECT_EQ(c.cwnd(), want);
    // Congestion avoidance grows, slower than slow start.
    Time t = 2 * kSecond;
    for (int i = 0; i < 100; ++i) c.onAck(1000, t += kMillisecond, kMillisecond, true);
    EXPECT_GT(c.cwnd(), want);
    EXPECT_LT(c.cwnd(), want + 100'000);
    c.onTimeout(t, c.cwnd());
    EXPECT_EQ(c.cwnd(), 1000u);
  }
}

TEST(Scoreboard, GrowsKeepingRecordsAndMarks) {
  Scoreboard sb;
  sb.reset(4);
  Time t = kSecond;
  for (std::uint32_t i = 0; i < 4; ++i) sb.push(100 * i, 100 * i + 100, t, false);
  Delivery d;
  sb.acknowledge(200, t + 1000, d);
  sb.push(400, 500, t, false);
  sb.push(500, 600, t, false);  // the ring has wrapped
  EXPECT_TRUE(sb.full());
  sb.markLost(1);
  sb.grow(16);
  EXPECT_FALSE(sb.full());
  ASSERT_EQ(sb.size(), 4u);
  for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(sb.at(i).start, 200 + 100 * i);
  EXPECT_TRUE(sb.lost(1));
  EXPECT_EQ(sb.lostBytes(), 100u);
  EXPECT_EQ(sb.nextLost(), 1u);
  EXPECT_EQ(sb.outstanding(), 400u);
  sb.push(600, 700, t, true);
  EXPECT_EQ(sb.back().end, 700u);
}

TEST(Scoreboard, SackMarksAndRackFindsLossAndLostRetransmissions) {
  Scoreboard sb;
  sb.reset(64);
  Time t = kSecond;
  // Ten segments of 100 bytes, sent 1 µs apart.
  for (std::uint32_t i = 0; i < 10; ++i) sb.push(1000 + 100 * i, 1100 + 100 * i, t + i * 1000, i == 9);
  EXPECT_EQ(sb.outstanding(), 1000u);
  Delivery d;
  sb.acknowledge(1200, t + 50'000, d);
  EXPECT_EQ(d.acked, 200u);
  EXPECT_EQ(d.rtt, 49'000);  // the newest segment acknowledged
  sb.setMinRtt(40'000);
  // Segment 1200-1300 lost: 1300-1600 selectively acknowledged.
  Delivery s;
  SackBlock blocks[] = {{1300, 1600}};
  sb.selective(blocks, 1, 1200, t + 60'000, s);
  EXPECT_EQ(s.sacked, 300u);
  EXPECT_EQ(sb.sackedSegments(), 3u);
  EXPECT_EQ(sb.inflight(), 800u - 300u);
  // Too early: the reordering window has not passed.
  Time due = sb.detectLoss(t + 60'000, 10'000);
  EXPECT_EQ(sb.lostBytes(), 0u);
  EXPECT_GT(due, t + 60'000);
  sb.detectLoss(due, 10'000);
  EXPECT_EQ(sb.lostBytes(), 100u);
  EXPECT_EQ(sb.nextLost(), 0u);
  EXPECT_EQ(sb.inflight(), 400u);
  // Resent, and lost again: later segments get delivered after it.
  Time resent = due + 1000;
  sb.markRetransmitted(0, resent);
  EXPECT_EQ(sb.lostBytes(), 0u);
  Delivery s2;
  SackBlock more[] = {{1300, 1900}};
  // 1600-1900 were sent before the resend: no news about it yet.
  sb.selective(more, 1, 1200, resent + 50'000, s2);
  sb.detectLoss(resent + 50'000, 0);
  EXPECT_EQ(sb.lostBytes(), 0u);
  // A segment sent after the resend arrives: the resend is lost too.
  sb.push(2000, 2100, resent + 10'000, false);
  Delivery s3;
  SackBlock last[] = {{1300, 1900}, {2000, 2100}};
  sb.selective(last, 2, 1200, resent + 70'000, s3);
  sb.detectLoss(resent + 70'000, 0);
  EXPECT_EQ(sb.nextLost(), 0u);
  // A duplicate report is recognised and marks nothing.
  Delivery dup;
  SackBlock dsack[] = {{1100, 1200}};
  sb.selective(dsack, 1, 1200, resent + 80'000, dup);
  EXPECT_TRUE(dup.dsack);
  EXPECT_EQ(dup.sacked, 0u);
  // A cumulative ACK of everything, the FIN included.
  Delivery all;
  sb.acknowledge(2100, resent + 90'000, all);
  EXPECT_TRUE(all.finAcked);
  EXPECT_TRUE(sb.empty());
  EXPECT_EQ(sb.sackedBytes(), 0u);
  EXPECT_EQ(sb.lostBytes(), 0u);
}

}  // namespace
}  // namespace marlevo::tcpip
