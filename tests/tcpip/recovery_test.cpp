// Loss recovery of the sender: fast retransmit from SACK blocks and from
// duplicate ACKs (whatever window they carry), NewReno's partial ACKs, the
// retransmission timeout and its backoff, the tail-loss probe, and a lost
// retransmission found without waiting for the timeout.

#include <gtest/gtest.h>

#include "script.hpp"

namespace marlevo::tcpip {
namespace {

using namespace testing;

std::size_t countSeq(const std::vector<Seg>& v, std::uint32_t seq) {
  std::size_t n = 0;
  for (const Seg& s : v) n += s.seq == seq && !s.payload.empty();
  return n;
}

// An established connection with MSS 1000, no window scaling, that has
// sent `segments` segments of 1000 bytes.
Script sending(bool sack, std::size_t segments) {
  Script s;
  s.establish({.mss = 1000, .ws = 0, .sackPerm = sack}, 65535);
  s.write(std::string(segments * 1000, 'p'));
  auto sent = s.take();
  if (sent.size() != std::min<std::size_t>(segments, 10)) throw std::runtime_error("unexpected flight");
  s.tick(kMillisecond);
  return s;
}

TEST(Recovery, SackedSegmentsTriggerFastRetransmitWhateverTheWindow) {
  Script s = sending(true, 10);
  s.sendRel(1, 1001, kACK, 60000);
  std::vector<Seg> out = s.take();
  // Linux moves its window while holding out-of-order data.
  const std::uint16_t windows[] = {59000, 61000, 58000};
  for (int k = 0; k < 3; ++k) {
    std::uint32_t start = 2001 + 1000 * std::uint32_t(k);
    s.sendRel(1, 1001, kACK, windows[k], {.sack = {{s.iss + 2001, s.iss + start + 1000}}});
    auto o = s.take();
    out.insert(out.end(), o.begin(), o.end());
  }
  EXPECT_EQ(countSeq(out, s.iss + 1001), 1u);
  EXPECT_EQ(s.engine->stats().recoveries, 1u);
  EXPECT_EQ(s.engine->stats().timeouts, 0u);
  EXPECT_EQ(s.tcb().recovery, Connection::Recovery::fast);
  // The full ACK ends the recovery at ssthresh.
  s.sendRel(1, 10001, kACK, 65535);
  s.take();
  EXPECT_EQ(s.tcb().recovery, Connection::Recovery::open);
  EXPECT_EQ(s.tcb().cc.cwnd(), s.tcb().cc.ssthresh());
}

TEST(Recovery, OneSackedSegmentWaitsOutTheReorderingWindow) {
  Script s = sending(true, 10);
  s.sendRel(1, 1001, kACK, 60000, {.sack = {{s.iss + 2001, s.iss + 3001}}});
  EXPECT_EQ(countSeq(s.take(), s.iss + 1001), 0u);  // could be reordering
  s.tick(kMillisecond);
  EXPECT_EQ(countSeq(s.take(), s.iss + 1001), 1u);
  EXPECT_EQ(s.engine->stats().timeouts, 0u);
}

TEST(Recovery, DuplicateAcksWithoutSackAndPartialAcks) {
  Script s = sending(false, 10);
  s.sendRel(1, 1001, kACK, 60000);
  std::vector<Seg> out;
  const std::uint16_t windows[] = {59000, 61000, 58000};
  for (std::uint16_t w : windows) {
    s.sendRel(1, 1001, kACK, w);
    auto o = s.take();
    out.insert(out.end(), o.begin(), o.end());
  }
  EXPECT_EQ(countSeq(out, s.iss + 1001), 1u);
  EXPECT_EQ(s.engine->stats().recoveries, 1u);
  // A partial ACK: the next hole goes at once (NewReno).
  s.sendRel(1, 3001, kACK, 60000);
  EXPECT_EQ(countSeq(s.take(), s.iss + 3001), 1u);
  s.sendRel(1, 10001, kACK, 60000);
  s.take();
  EXPECT_EQ(s.tcb().recovery, Connection::Recovery::open);
  EXPECT_EQ(s.engine->stats().timeouts, 0u);
}

TEST(Recovery, TimeoutRetransmitsWithBackoffThenGivesUp) {
  Script s = sending(false, 3);
  Time sentAt = s.now - kMillisecond;
  std::vector<Time> resent;
  Time deadline = s.now + 30 * kSecond;
  while (s.now < deadline) {
    s.runFor(10 * kMillisecond);
    for (const Seg& g : s.take())
      if (g.seq == s.iss + 1) resent.push_back(s.now);
  }
  ASSERT_GE(resent.size(), 5u);
  // 200 ms, then doubling: each gap about twice the last.
  EXPECT_NEAR(double(resent[0] - sentAt), double(kMinRTO), double(20 * kMillisecond));
  for (std::size_t i = 1; i + 1 < resent.size(); ++i) {
    double ratio = double(resent[i + 1] - resent[i]) / double(resent[i] - resent[i - 1]);
    EXPECT_NEAR(ratio, 2.0, 0.2) << i;
  }
  // After a timeout the window is one segment: one retransmission each.
  EXPECT_EQ(s.tcb().cc.cwnd(), s.tcb().mss);
  s.runFor(600 * kSecond);
  CloseReason why{};
  EXPECT_TRUE(s.rec.eventsFor(&s.user, &why) & kClosed);
  EXPECT_EQ(why, CloseReason::timedOut);
  EXPECT_EQ(s.engine->stats().timeouts, kDataRetries + 1);
}

TEST(Recovery, TailLossProbeComesBeforeTheTimeout) {
  // The last two segments are lost: no ACK will say so.
  Script s = sending(true, 5);
  s.sendRel(1, 3001, kACK, 60000);
  s.take();
  s.runFor(50 * kMillisecond);
  auto out = s.take();
  EXPECT_EQ(countSeq(out, s.iss + 4001), 1u);  // the last segment again
  EXPECT_EQ(s.engine->stats().probes, 1u);
  EXPECT_EQ(s.engine->stats().timeouts, 0u);
  // Its SACK reveals the other loss, repaired at once.
  s.sendRel(1, 3001, kACK, 60000, {.sack = {{s.iss + 4001, s.iss + 5001}}});
  s.tick(kMillisecond);
  EXPECT_EQ(countSeq(s.take(), s.iss + 3001), 1u);
  s.sendRel(1, 5001, kACK, 60000);
  s.runFor(kSecond);
  EXPECT_EQ(s.engine->stats().timeouts, 0u);
  EXPECT_TRUE(s.take().empty());
}

TEST(Recovery, LostRetransmissionIsFoundWithoutTheTimeout) {
  Script s = sending(true, 10);
  s.sendRel(1, 1001, kACK, 65535, {.sack = {{s.iss + 2001, s.iss + 10001}}});
  EXPECT_EQ(countSeq(s.take(), s.iss + 1001), 1u);
  // New data goes out after the retransmission...
  s.tick(kMillisecond);
  s.write(std::string(2000, 'q'));
  auto more = s.take();
  ASSERT_FALSE(more.empty());
  std::uint32_t newEnd = more.back().seq + std::uint32_t(more.back().payload.size());
  // ...and arrives while the retransmission does not.
  s.tick(kMillisecond);
  s.sendRel(1, 1001, kACK, 65535, {.sack = {{s.iss + 2001, newEnd}}});
  EXPECT_EQ(countSeq(s.take(), s.iss + 1001), 1u);
  EXPECT_EQ(s.engine->stats().timeouts, 0u);
  EXPECT_EQ(s.engine->stats().retransmits, 2u);
}

}  // namespace
}  // namespace marlevo::tcpip
