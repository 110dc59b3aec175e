// Opening connections: held passive opens decided by the caller, the
// options a SYN-ACK answers with, active opens, and the resets the engine
// sends for segments that belong to no connection.

#include <gtest/gtest.h>

#include "script.hpp"

namespace marlevo::tcpip {
namespace {

using namespace testing;

TEST(Handshake, SynAckAnswersWithWhatThePeerOffered) {
  struct Case {
    const char* name;
    bool v6;
    Opts offer;
    std::uint16_t mss;
    bool ws, sack, ts;
  };
  const Case cases[] = {
      {"all", false, {.mss = 1460, .ws = 7, .sackPerm = true, .ts = true, .tsVal = 5}, 1460, true, true, true},
      {"none", false, {}, 1460, false, false, false},
      {"window scale only", false, {.ws = 2}, 1460, true, false, false},
      {"SACK only", false, {.sackPerm = true}, 1460, false, true, false},
      {"timestamps only", false, {.ts = true, .tsVal = 9}, 1460, false, false, true},
      {"IPv6", true, {.mss = 1440, .ws = 7, .sackPerm = true, .ts = true}, 1440, true, true, true},
  };
  for (const Case& c : cases) {
    Script s(Script::defaults(), c.v6);
    Seg sa = s.establish(c.offer);
    EXPECT_EQ(sa.flags, kSYN | kACK) << c.name;
    EXPECT_EQ(sa.ack, s.irs + 1) << c.name;
    EXPECT_EQ(sa.src, s.local) << c.name;
    EXPECT_EQ(sa.sport, s.localPort) << c.name;
    EXPECT_EQ(sa.mss, c.mss) << c.name;
    EXPECT_EQ(sa.ws >= 0, c.ws) << c.name;
    EXPECT_EQ(sa.sackPerm, c.sack) << c.name;
    EXPECT_EQ(sa.ts, c.ts) << c.name;
    if (c.ts) {
      EXPECT_EQ(sa.tsEcr, c.offer.tsVal) << c.name;
    }
    EXPECT_GT(sa.window, 0) << c.name;
    EXPECT_EQ(s.state(), TCPState::established) << c.name;
    EXPECT_TRUE(s.rec.eventsFor(&s.user) & kEstablished) << c.name;
    // Data right behind the handshake must fit the window the SYN-ACK
    // advertised: an uninitialised right edge drops it silently.
    Opts o;
    if (c.ts) o = {.ts = true, .tsVal = c.offer.tsVal + 2, .tsEcr = sa.tsVal};
    s.sendRel(1, 1, kACK | kPSH, 1000, o, bytesOf("GET / HTTP/1.1\r\n"));
    EXPECT_EQ(s.read(), "GET / HTTP/1.1\r\n") << c.name;
  }
}

TEST(Handshake, ATinyMSSIsRaisedToTheFloor) {
  // An MSS of 1 would make every payload 1 byte, and with timestamps taken
  // off, one below zero.
  Script s;
  s.establish({.mss = 1, .ts = true, .tsVal = 1});
  EXPECT_EQ(s.tcb().peerMSS, kMinMSS);
  s.write(std::string(1000, 'm'));
  for (const Seg& g : s.take()) EXPECT_LE(g.payload.size(), std::size_t(kMinMSS - 12));
}

TEST(Handshake, HeldSynWaitsForTheDecision) {
  Script s;
  s.send(s.irs, 0, kSYN, 65535, {.mss = 1460});
  ASSERT_EQ(s.rec.requests.size(), 1u);
  auto [id, t] = s.rec.requests[0];
  EXPECT_EQ(t, s.tuple());
  EXPECT_TRUE(s.take().empty());  // nothing until the caller decides
  // The peer's retransmitted SYN changes nothing.
  s.tick(kSecond);
  s.send(s.irs, 0, kSYN, 65535, {.mss = 1460});
  EXPECT_EQ(s.rec.requests.size(), 1u);
  EXPECT_TRUE(s.take().empty());
  EXPECT_EQ(s.engine->state(id), TCPState::synHeld);

  // Refused: a reset from the address the peer dialled.
  s.engine->refuse(id);
  Seg r = s.takeOne();
  EXPECT_EQ(r.flags, kRST | kACK);
  EXPECT_EQ(r.seq, 0u);
  EXPECT_EQ(r.ack, s.irs + 1);
  EXPECT_EQ(r.src, s.local);
  EXPECT_FALSE(s.engine->alive(id));
}

TEST(Handshake, HeldSynEndsWithThePeerOrTheTimeout) {
  Script s;
  s.send(s.irs, 0, kSYN, 65535);
  ConnID id = s.rec.requests.at(0).first;
  s.engine->setUser(id, &s.user);
  s.send(s.irs + 1, 0, kRST, 0);
  CloseReason why{};
  EXPECT_TRUE(s.rec.eventsFor(&s.user, &why) & kClosed);
  EXPECT_EQ(why, CloseReason::reset);
  // Closed, and kept until its user lets go of it.
  EXPECT_EQ(s.engine->state(id), TCPState::closed);
  EXPECT_EQ(s.engine->connections(), 1u);
  s.engine->close(id, s.now);
  EXPECT_EQ(s.engine->connections(), 0u);

  Script q;
  q.send(q.irs, 0, kSYN, 65535);
  ConnID qid = q.rec.requests.at(0).first;
  q.engine->setUser(qid, &q.user);
  q.runFor(kHeldTimeout + kSecond);
  EXPECT_TRUE(q.rec.eventsFor(&q.user, &why) & kClosed);
  EXPECT_EQ(why, CloseReason::timedOut);
  EXPECT_FALSE(q.engine->accept(qid, q.now));
}

TEST(Handshake, LostSynAckIsSentAgain) {
  Script s;
  s.send(s.irs, 0, kSYN, 65535);
  ConnID id = s.rec.requests.at(0).first;
  s.engine->setUser(id, &s.user);
  ASSERT_TRUE(s.engine->accept(id, s.now));
  s.engine->flush(s.now);
  Seg first = s.takeOne();
  // Backoff: 1 s, then 2 s more.
  s.runFor(kSecond - kMillisecond);
  EXPECT_TRUE(s.take().empty());
  s.runFor(2 * kMillisecond);
  Seg again = s.takeOne();
  EXPECT_EQ(again.flags, kSYN | kACK);
  EXPECT_EQ(again.seq, first.seq);
  s.runFor(2 * kSecond + kMillisecond);
  EXPECT_EQ(s.takeOne().flags, kSYN | kACK);
  // The peer's own retransmission gets an answer at once.
  s.send(s.irs, 0, kSYN, 65535);
  EXPECT_EQ(s.takeOne().flags, kSYN | kACK);
  // A final ACK for the wrong number is reset.
  s.send(s.irs + 1, first.seq + 7, kACK, 1000);
  Seg r = s.takeOne();
  EXPECT_EQ(r.flags, kRST);
  EXPECT_EQ(r.seq, first.seq + 7);
  EXPECT_EQ(s.engine->state(id), TCPState::synReceived);
  // Nobody answers: the handshake gives up.
  s.runFor(60 * kSecond);
  CloseReason why{};
  EXPECT_TRUE(s.rec.eventsFor(&s.user, &why) & kClosed);
  EXPECT_EQ(why, CloseReason::timedOut);
  std::size_t synacks = 0;
  for (auto& seg : s.take()) synacks += seg.flags == (kSYN | kACK);
  EXPECT_EQ(s.engine->stats().timeouts, kSynRetries);
}

TEST(Handshake, HeldRequestsAreBounded) {
  EngineOptions o = Script::defaults();
  o.maxHeld = 2;
  Script s(o);
  for (std::uint16_t port : {1000, 1001, 1002}) {
    s.remotePort = port;
    s.send(s.irs, 0, kSYN, 65535);
  }
  EXPECT_EQ(s.rec.requests.size(), 2u);
  EXPECT_TRUE(s.take().empty());  // the third is dropped, not reset: it will retry
  EXPECT_EQ(s.engine->stats().synsDropped, 1u);
  // Deciding one makes room.
  s.engine->refuse(s.rec.requests[0].first);
  s.take();
  s.send(s.irs, 0, kSYN, 65535);
  EXPECT_EQ(s.rec.requests.size(), 3u);
}

TEST(Handshake, WhoseDestinationsAreTaken) {
  struct Case {
    const char* name;
    bool promiscuous;
    bool listen;
    const char* dst;
    bool request;
    bool reset;
  };
  const Case cases[] = {
      {"held address, listening", false, true, "10.0.0.1", true, false},
      {"held address, not listening", false, false, "10.0.0.1", false, true},
      {"other address", false, true, "198.51.100.7", false, false},
      {"promiscuous, any address", true, true, "198.51.100.7", true, false},
  };
  for (const Case& c : cases) {
    EngineOptions o = Script::defaults();
    o.promiscuous = c.promiscuous;
    o.spoofing = c.promiscuous;
    o.listen = c.listen;
    Script s(o);
    s.local = addr(c.dst);
    s.send(s.irs, 0, kSYN, 65535);
    EXPECT_EQ(!s.rec.requests.empty(), c.request) << c.name;
    auto out = s.take();
    EXPECT_EQ(!out.empty() && out[0].has(kRST), c.reset) << c.name;
    if (c.request) {
      // A promiscuous engine answers as the address that was dialled.
      ASSERT_TRUE(s.engine->accept(s.rec.requests[0].first, s.now));
      s.engine->flush(s.now);
      EXPECT_EQ(s.takeOne().src, addr(c.dst)) << c.name;
    }
  }
}

TEST(Handshake, SegmentsWithoutAConnectionAreReset) {
  struct Case {
    const char* name;
    std::uint8_t flags;
    std::size_t len;
    bool reset;
    std::uint8_t rstFlags;
    std::uint32_t seq, ack;  // of the reset
  };
  // Incoming: seq 5000, ack 9000.
  const Case cases[] = {
      {"ACK", kACK, 0, true, kRST, 9000, 0},
      {"data with ACK", kACK | kPSH, 10, true, kRST, 9000, 0},
      {"FIN without ACK", kFIN, 0, true, kRST | kACK, 0, 5001},
      {"data without ACK", kPSH, 10, true, kRST | kACK, 0, 5010},
      {"SYN-ACK", kSYN | kACK, 0, true, kRST, 9000, 0},
      {"RST", kRST, 0, false, 0, 0, 0},
      {"RST-ACK", kRST | kACK, 0, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    Script s;
    s.send(5000, 9000, c.flags, 1000, {}, Bytes(c.len, 'x'));
    auto out = s.take();
    ASSERT_EQ(out.size(), c.reset ? 1u : 0u) << c.name;
    if (!c.reset) continue;
    EXPECT_EQ(out[0].flags, c.rstFlags) << c.name;
    EXPECT_EQ(out[0].seq, c.seq) << c.name;
    EXPECT_EQ(out[0].ack, c.ack) << c.name;
    EXPECT_EQ(out[0].window, 0) << c.name;
  }
}

TEST(Handshake, ActiveOpen) {
  EngineOptions o = Script::defaults();
  o.listen = false;
  Script s(o);
  auto id = s.engine->connect(s.remote, 53, s.now);
  ASSERT_TRUE(id);
  s.id = *id;
  s.engine->setUser(s.id, &s.user);
  s.engine->flush(s.now);
  Seg syn = s.takeOne();
  EXPECT_EQ(syn.flags, kSYN);
  EXPECT_EQ(syn.dport, 53);
  EXPECT_GE(syn.sport, 32768);
  EXPECT_EQ(syn.src, s.local);
  EXPECT_EQ(syn.mss, 1460);
  EXPECT_GE(syn.ws, 0);
  EXPECT_TRUE(syn.sackPerm);
  EXPECT_TRUE(syn.ts);
  s.localPort = syn.sport;
  s.remotePort = 53;
  s.iss = syn.seq;
  // A SYN-ACK for the wrong number is reset and changes nothing.
  s.send(s.irs, s.iss + 5, kSYN | kACK, 65535);
  EXPECT_EQ(s.takeOne().flags, kRST);
  EXPECT_EQ(s.state(), TCPState::synSent);
  s.send(s.irs, s.iss + 1, kSYN | kACK, 65535, {.mss = 1400, .ws = 5, .sackPerm = true, .ts = true, .tsVal = 3, .tsEcr = syn.tsVal});
  Seg ack = s.takeOne();
  EXPECT_EQ(ack.flags, kACK);
  EXPECT_EQ(ack.ack, s.irs + 1);
  EXPECT_EQ(ack.tsEcr, 3u);
  EXPECT_EQ(s.state(), TCPState::established);
  EXPECT_TRUE(s.rec.eventsFor(&s.user) & kEstablished);
  EXPECT_EQ(s.tcb().mss, 1400 - 12);
  EXPECT_EQ(s.tcb().sndShift, 5);
  s.write("query");
  Seg d = s.takeOne();
  EXPECT_EQ(std::string(d.payload.begin(), d.payload.end()), "query");

  // Refused.
  Script r(o);
  auto rid = r.engine->connect(r.remote, 53, r.now);
  r.engine->setUser(*rid, &r.user);
  r.engine->flush(r.now);
  Seg rsyn = r.takeOne();
  r.localPort = rsyn.sport;
  r.remotePort = 53;
  r.send(0, rsyn.seq + 1, kRST | kACK, 0);
  CloseReason why{};
  EXPECT_TRUE(r.rec.eventsFor(&r.user, &why) & kClosed);
  EXPECT_EQ(why, CloseReason::refused);

  // Unanswered: five SYNs, then it times out.
  Script t(o);
  auto tid = t.engine->connect(t.remote, 53, t.now);
  t.engine->setUser(*tid, &t.user);
  t.engine->flush(t.now);
  std::size_t syns = t.take().size();
  t.runFor(40 * kSecond);
  syns += t.take().size();
  EXPECT_EQ(syns, kSynRetries);
  EXPECT_TRUE(t.rec.eventsFor(&t.user, &why) & kClosed);
  EXPECT_EQ(why, CloseReason::timedOut);

  // Without an address of the destination's family there is no source.
  EXPECT_TRUE(is(s.engine->connect(addr("2001:db8::1"), 53, s.now).error(), errs::noLocalAddress()));
}

TEST(Handshake, SimultaneousOpen) {
  EngineOptions o = Script::defaults();
  o.listen = false;
  Script s(o);
  auto id = s.engine->connect(s.remote, 7000, s.now);
  s.id = *id;
  s.engine->flush(s.now);
  Seg syn = s.takeOne();
  s.localPort = syn.sport;
  s.remotePort = 7000;
  s.iss = syn.seq;
  s.send(s.irs, 0, kSYN, 65535, {.mss = 1460});
  Seg sa = s.takeOne();
  EXPECT_EQ(sa.flags, kSYN | kACK);
  EXPECT_EQ(sa.seq, s.iss);
  EXPECT_EQ(sa.ack, s.irs + 1);
  s.send(s.irs + 1, s.iss + 1, kACK, 65535);
  EXPECT_EQ(s.state(), TCPState::established);
}

}  // namespace
}  // namespace marlevo::tcpip
