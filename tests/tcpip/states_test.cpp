// Every synchronized state against each kind of segment: a table of what
// the engine answers and where it ends up.

#include <functional>

#include <gtest/gtest.h>

#include "script.hpp"

namespace marlevo::tcpip {
namespace {

using namespace testing;

// Reaches a state; then the peer's next sequence number (relative to its
// ISN), ours, and what the peer has acknowledged of ours.
struct Reach {
  TCPState state;
  std::function<void(Script&)> go;
  std::uint32_t peerNext;
  std::uint32_t ourNext;
  std::uint32_t acked;
};

void shut(Script& s) {
  s.engine->shutdown(s.id, s.now);
  s.take();
}

const Reach kStates[] = {
    {TCPState::established, [](Script&) {}, 1, 1, 1},
    {TCPState::finWait1, [](Script& s) { shut(s); }, 1, 2, 1},
    {TCPState::finWait2, [](Script& s) { shut(s), s.sendRel(1, 2, kACK, 1000), s.take(); }, 1, 2, 2},
    {TCPState::closing, [](Script& s) { shut(s), s.sendRel(1, 1, kACK | kFIN, 1000), s.take(); }, 2, 2, 1},
    {TCPState::timeWait,
     [](Script& s) { shut(s), s.sendRel(1, 2, kACK, 1000), s.sendRel(1, 2, kACK | kFIN, 1000), s.take(); }, 2, 2, 2},
    {TCPState::closeWait, [](Script& s) { s.sendRel(1, 1, kACK | kFIN, 1000), s.take(); }, 2, 1, 1},
    {TCPState::lastAck, [](Script& s) { s.sendRel(1, 1, kACK | kFIN, 1000), s.take(), shut(s); }, 2, 2, 1},
};

enum Kind { rstExact, rstInWindow, syn, dataNext, dataOld, ackBeyond };
const char* kindName(Kind k) {
  const char* names[] = {"RST at rcvNxt", "RST in window", "SYN", "data at rcvNxt", "old data", "ACK beyond sndNxt"};
  return names[k];
}

struct Expect {
  std::uint8_t answer;  // flags of the one answer, 0 for none
  CloseReason ends;     // how the connection ends; none: it goes on
};
constexpr Expect A{kACK, CloseReason::none};       // answered with an ACK
constexpr Expect R{0, CloseReason::reset};         // reset, silently
constexpr Expect Q{0, CloseReason::none};          // taken quietly (an ACK may follow later)
constexpr Expect N{0, CloseReason::normal};        // a new incarnation takes over

// Rows: the states of kStates; columns: the kinds.
const Expect kTable[7][6] = {
    // RST exact, RST in window, SYN, data next, old data, ACK beyond
    {R, A, A, Q, A, A},  // ESTABLISHED
    {R, A, A, Q, A, A},  // FIN-WAIT-1
    {R, A, A, Q, A, A},  // FIN-WAIT-2
    {R, A, A, A, A, A},  // CLOSING: data after the peer's FIN
    {R, A, N, A, A, A},  // TIME-WAIT: a SYN beyond it starts a new connection
    {R, A, A, A, A, A},  // CLOSE-WAIT
    {R, A, A, A, A, A},  // LAST-ACK
};

TEST(States, EachStateAnswersEachKindOfSegment) {
  static_assert(std::size(kStates) == std::size(kTable));
  for (std::size_t row = 0; row < std::size(kStates); ++row) {
    const Reach& r = kStates[row];
    for (int k = rstExact; k <= ackBeyond; ++k) {
      Kind kind = Kind(k);
      Script s;
      s.establish();
      r.go(s);
      ASSERT_EQ(s.state(), r.state) << stateName(r.state);
      std::string where = std::string(stateName(r.state)) + ", " + kindName(kind);
      std::uint32_t p = r.peerNext, o = r.ourNext;
      switch (kind) {
        case rstExact: s.sendRel(p, 0, kRST, 0); break;
        case rstInWindow: s.sendRel(p + 100, 0, kRST, 0); break;
        case syn: s.sendRel(p + 10, 0, kSYN, 1000); break;
        case dataNext: s.sendRel(p, r.acked, kACK, 1000, {}, bytesOf("more")); break;
        case dataOld: s.sendRel(p - 4, r.acked, kACK, 1000, {}, bytesOf("old!")); break;
        case ackBeyond: s.sendRel(p, o + 5000, kACK, 1000); break;
      }
      const Expect& want = kTable[row][k];
      auto out = s.take();
      ASSERT_EQ(out.size(), want.answer ? 1u : 0u) << where;
      if (want.answer) {
        EXPECT_EQ(out[0].flags, want.answer) << where;
        EXPECT_EQ(out[0].ack, s.irs + p) << where;
        EXPECT_EQ(out[0].seq, s.iss + o) << where;
      }
      if (want.ends != CloseReason::none) {
        EXPECT_EQ(s.state(), TCPState::closed) << where;
        CloseReason why{};
        EXPECT_TRUE(s.rec.eventsFor(&s.user, &why) & kClosed) << where;
        EXPECT_EQ(why, want.ends) << where;
      } else {
        EXPECT_EQ(s.state(), r.state) << where;
      }
      // In-order data is taken only where the peer has not closed.
      if (kind == dataNext) {
        bool takes = r.state == TCPState::established || r.state == TCPState::finWait1 ||
                     r.state == TCPState::finWait2;
        EXPECT_EQ(s.read(), takes ? "more" : "") << where;
      }
    }
  }
}

}  // namespace
}  // namespace marlevo::tcpip
