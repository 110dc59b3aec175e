// Closing: half-close in both directions, simultaneous close, TIME-WAIT
// (short, bounded, and taken over by a newer SYN), and the resets that a
// close with unread data, data for a closed user and an abort send.

#include <gtest/gtest.h>

#include "script.hpp"

namespace marlevo::tcpip {
namespace {

using namespace testing;

TEST(Close, OurSideFirstThenThePeers) {
  Script s;
  s.establish();
  s.write("bye");
  s.take();
  s.engine->shutdown(s.id, s.now);
  s.engine->flush(s.now);
  Seg fin = s.takeOne();
  EXPECT_TRUE(fin.has(kFIN));
  EXPECT_EQ(fin.seq, s.iss + 4);
  EXPECT_EQ(s.state(), TCPState::finWait1);
  EXPECT_FALSE(s.engine->canWrite(s.id));
  s.sendRel(1, 5, kACK, 1000);
  EXPECT_EQ(s.state(), TCPState::finWait2);
  // The peer may still send: half-closed, reading goes on.
  s.sendRel(1, 5, kACK, 1000, {}, bytesOf("late"));
  EXPECT_EQ(s.read(), "late");
  s.sendRel(5, 5, kACK | kFIN, 1000);
  Seg ack = s.takeOne();
  EXPECT_EQ(ack.ack, s.irs + 6);
  EXPECT_EQ(s.state(), TCPState::timeWait);
  EXPECT_TRUE(s.engine->finished(s.id));
  // A retransmitted FIN is acknowledged again.
  s.sendRel(5, 5, kACK | kFIN, 1000);
  EXPECT_EQ(s.takeOne().ack, s.irs + 6);
  // TIME-WAIT is short.
  s.runFor(kTimeWait + 2 * kMillisecond);
  CloseReason why{};
  EXPECT_TRUE(s.rec.eventsFor(&s.user, &why) & kClosed);
  EXPECT_EQ(why, CloseReason::normal);
}

TEST(Close, ThePeersSideFirstThenOurs) {
  Script s;
  s.establish();
  s.sendRel(1, 1, kACK | kFIN, 1000, {}, bytesOf("last words"));
  EXPECT_EQ(s.state(), TCPState::closeWait);
  s.tick(kMillisecond);
  EXPECT_EQ(s.take().back().ack, s.irs + 12);
  EXPECT_EQ(s.read(), "last words");
  EXPECT_TRUE(s.engine->finished(s.id));
  // Our direction is still open.
  EXPECT_TRUE(s.engine->canWrite(s.id));
  s.write("answer");
  EXPECT_EQ(s.takeOne().payload.size(), 6u);
  s.engine->shutdown(s.id, s.now);
  s.engine->flush(s.now);
  Seg fin = s.takeOne();
  EXPECT_TRUE(fin.has(kFIN));
  EXPECT_EQ(s.state(), TCPState::lastAck);
  s.sendRel(12, 8, kACK, 1000);
  CloseReason why{};
  EXPECT_TRUE(s.rec.eventsFor(&s.user, &why) & kClosed);
  EXPECT_EQ(why, CloseReason::normal);
  // Its user still holds it; letting go frees it.
  EXPECT_EQ(s.engine->connections(), 1u);
  s.engine->close(s.id, s.now);
  EXPECT_EQ(s.engine->connections(), 0u);
}

TEST(Close, BothAtOnce) {
  Script s;
  s.establish();
  s.engine->shutdown(s.id, s.now);
  s.engine->flush(s.now);
  s.take();
  s.sendRel(1, 1, kACK | kFIN, 1000);  // does not acknowledge our FIN
  EXPECT_EQ(s.state(), TCPState::closing);
  s.take();
  s.sendRel(2, 2, kACK, 1000);
  EXPECT_EQ(s.state(), TCPState::timeWait);
}

TEST(Close, FinBeyondAHoleWaitsForIt) {
  Script s;
  s.establish();
  s.sendRel(6, 1, kACK | kFIN, 1000, {}, bytesOf("world"));
  EXPECT_EQ(s.state(), TCPState::established);
  EXPECT_EQ(s.takeOne().ack, s.irs + 1);
  s.sendRel(1, 1, kACK, 1000, {}, bytesOf("hello"));
  EXPECT_EQ(s.state(), TCPState::closeWait);
  EXPECT_EQ(s.read(), "helloworld");
  EXPECT_EQ(s.take().back().ack, s.irs + 12);
}

TEST(Close, ResetsWhereDataWouldBeLost) {
  // Closing with unread data.
  Script a;
  a.establish();
  a.sendRel(1, 1, kACK, 1000, {}, bytesOf("unread"));
  a.take();
  a.engine->close(a.id, a.now);
  Seg r = a.takeOne();
  EXPECT_EQ(r.flags, kRST | kACK);
  EXPECT_EQ(r.seq, a.iss + 1);
  EXPECT_EQ(a.engine->connections(), 0u);

  // Data for a user that has closed.
  Script b;
  b.establish();
  b.engine->close(b.id, b.now);
  b.take();  // our FIN
  b.sendRel(1, 2, kACK, 1000);
  EXPECT_EQ(b.state(), TCPState::finWait2);
  b.sendRel(1, 2, kACK, 1000, {}, bytesOf("anyone?"));
  EXPECT_EQ(b.takeOne().flags, kRST | kACK);
  EXPECT_EQ(b.engine->connections(), 0u);

  // An abort.
  Script c;
  c.establish();
  c.write("pending");
  c.take();
  c.engine->abort(c.id);
  Seg ar = c.takeOne();
  EXPECT_EQ(ar.flags, kRST | kACK);
  EXPECT_EQ(ar.seq, c.iss + 8);
  EXPECT_EQ(c.engine->connections(), 0u);
}

TEST(Close, AClosedUsersConnectionFinishesOnItsOwn) {
  Script s;
  s.establish();
  s.engine->close(s.id, s.now);
  EXPECT_TRUE(s.takeOne().has(kFIN));
  s.sendRel(1, 2, kACK, 1000);
  // The peer never closes: FIN-WAIT-2 does not last.
  s.runFor(kOrphanTimeout + kSecond);
  EXPECT_EQ(s.engine->connections(), 0u);
}

TEST(Close, TimeWaitIsBoundedAndYieldsToANewerSyn) {
  Script s;
  auto toTimeWait = [&](std::uint16_t port) {
    s.remotePort = port;
    s.establish();
    s.engine->close(s.id, s.now);
    s.take();
    s.sendRel(1, 2, kACK | kFIN, 1000);
    s.take();
  };
  toTimeWait(5000);
  EXPECT_EQ(s.state(), TCPState::timeWait);
  ConnID old = s.id;
  // An older SYN is answered with an ACK; a newer one starts afresh.
  s.send(s.irs, 0, kSYN, 65535);
  EXPECT_EQ(s.takeOne().flags, kACK);
  std::size_t requests = s.rec.requests.size();
  s.send(s.irs + 100000, 0, kSYN, 65535);
  EXPECT_EQ(s.rec.requests.size(), requests + 1);
  EXPECT_FALSE(s.engine->alive(old));
  s.engine->refuse(s.rec.requests.back().first);
  s.take();
  // Bounded: the oldest goes first.
  std::vector<ConnID> ids;
  for (std::uint16_t p = 0; p < kMaxTimeWait + 5; ++p) {
    toTimeWait(std::uint16_t(10000 + p));
    ids.push_back(s.id);
  }
  for (std::size_t i = 0; i < 5; ++i) EXPECT_FALSE(s.engine->alive(ids[i])) << i;
  EXPECT_EQ(s.engine->state(ids[5]), TCPState::timeWait);
  EXPECT_EQ(s.engine->connections(), kMaxTimeWait);
}

}  // namespace
}  // namespace marlevo::tcpip
