// One TCP connection's control block and state machine, driven only by the
// engine (segments in, time, application calls) and writing its segments
// through it. Nothing here waits or allocates per segment: the buffers come
// with the connection.
//
// Receiving (connection.cpp), per segment, in RFC 9293's order: handshake
// states first; then in the synchronized states PAWS, the acceptability
// test (an unacceptable segment, zero-window probes included, is answered
// with an ACK), RST and SYN by RFC 5961, the ACK (sender side: window,
// cumulative and selective acknowledgements, RTT, loss detection, recovery),
// the data (in order to the receive ring, out of order written ahead of it
// and remembered for SACK), and the FIN.
//
// Sending (output.cpp), when the engine gives the connection its turn:
// handshake segments, then lost segments, then new data within the peer's
// window and the congestion window, then a pure ACK if one is owed. Each
// segment carries the current window, which only ever moves its right edge
// forward.
#pragma once

#include <cstdint>
#include <memory>

#include "tcpip/address.hpp"
#include "tcpip/congestion.hpp"
#include "tcpip/constants.hpp"
#include "tcpip/ranges.hpp"
#include "tcpip/ring.hpp"
#include "tcpip/rtt.hpp"
#include "tcpip/scoreboard.hpp"
#include "tcpip/timer_wheel.hpp"
#include "tcpip/wire.hpp"

namespace marlevo::tcpip {

class Engine;

enum class TCPState : std::uint8_t {
  closed,
  synHeld,  // a passive open whose SYN waits for the caller's decision
  synSent,
  synReceived,
  established,
  finWait1,
  finWait2,
  closing,
  timeWait,
  closeWait,
  lastAck,
};
const char* stateName(TCPState s);

// How a connection ended, as its user sees it.
enum class CloseReason : std::uint8_t {
  none,
  normal,    // both FINs exchanged, or the user closed it
  reset,     // the peer reset it
  refused,   // reset in answer to our SYN
  timedOut,  // retransmissions or a handshake gave up
  aborted,   // reset by the user or the engine (limits, shutdown)
};

// Events the engine reports to a connection's user, or-ed.
inline constexpr std::uint8_t kReadable = 1;     // data, FIN or an error to read
inline constexpr std::uint8_t kWritable = 2;     // room in the send buffer
inline constexpr std::uint8_t kEstablished = 4;  // the handshake completed
inline constexpr std::uint8_t kClosed = 8;       // the connection is gone

// The buffers of a live connection, handed back to the engine for reuse
// when it reaches TIME-WAIT or closes.
struct ConnectionBuffers {
  ByteRing send;
  ByteRing receive;
  Scoreboard sent;
};

struct Connection {
  static constexpr std::uint32_t kNone = 0xffffffff;

  // Identity and the engine's links.
  Tuple tuple;
  std::uint32_t index = 0;
  std::uint32_t generation = 0;
  void* user = nullptr;
  TCPState state = TCPState::closed;
  CloseReason reason = CloseReason::none;
  TimerNode timer;
  std::uint32_t readyPrev = kNone, readyNext = kNone;
  bool ready = false;
  std::uint32_t notifyNext = kNone;
  std::uint8_t pending = 0;  // events not yet reported
  bool notifying = false;
  std::uint32_t twPrev = kNone, twNext = kNone;  // TIME-WAIT age list
  bool orphan = false;  // the user is done with it

  // Negotiated options.
  bool sackOk = false;
  bool tsOk = false;
  std::uint8_t sndShift = 0;  // the peer's window scale
  std::uint8_t rcvShift = 0;  // ours
  bool wsOk = false;          // both sides scale windows
  std::uint16_t peerMSS = 0;
  std::uint16_t synWindow = 0;  // the window our SYN or SYN-ACK carried
  std::uint16_t mss = 0;      // payload per segment, timestamps taken off
  std::uint32_t tsOffset = 0;

  // Sender.
  std::uint32_t iss = 0;
  std::uint32_t sndUna = 0;
  std::uint32_t sndNxt = 0;
  std::uint32_t sndWnd = 0;
  std::uint32_t maxSndWnd = 0;
  std::uint32_t sndWl1 = 0;
  std::uint32_t sndWl2 = 0;
  bool finQueued = false;  // the user shut its side; FIN follows the data
  bool finSent = false;
  std::unique_ptr<ConnectionBuffers> buffers;
  RttEstimator rtt{{kInitialRTO, kMinRTO, kMaxRTO}};
  Congestion cc{CongestionAlgorithm::cubic, kDefaultMSS4};
  unsigned backoff = 0;  // RTO doublings
  unsigned retries = 0;  // timeouts in a row
  Time synAt = 0;        // when the first SYN or SYN-ACK went out
  unsigned reoMult = 1;  // reordering window, in quarters of the minimum RTT

  enum class Recovery : std::uint8_t { open, fast, loss };
  Recovery recovery = Recovery::open;
  std::uint32_t recoverPoint = 0;
  std::uint32_t prrDelivered = 0;
  std::uint32_t prrOut = 0;
  std::uint32_t recoverFS = 0;
  bool forceRetransmit = false;  // the first retransmission of a recovery
  unsigned dupAcks = 0;          // without SACK
  std::uint32_t renoSacked = 0;  // bytes duplicate ACKs say have left
  bool cwndLimitedStop = false;  // the last turn stopped on cwnd with data left
  bool tlpOut = false;
  std::uint32_t tlpHigh = 0;
  bool tlpDue = false;
  bool probeDue = false;  // a zero-window probe is to be sent
  unsigned persistBackoff = 0;
  bool synDue = false;    // SYN or SYN-ACK to (re)send

  // Timers, each 0 when not armed; the node is scheduled at the earliest.
  enum class Xmit : std::uint8_t { none, rto, tlp, persist };
  Xmit xmitKind = Xmit::none;
  Time xmitAt = 0;
  Time reorderAt = 0;
  Time ackAt = 0;
  Time lifeAt = 0;  // held SYN, TIME-WAIT, orphan

  // Receiver.
  std::uint32_t irs = 0;
  std::uint32_t rcvNxt = 0;
  std::uint32_t rcvAdv = 0;  // the right edge we advertised
  std::uint32_t lastAckSent = 0;
  SeqRanges<kMaxOutOfOrder> ooo;
  bool finReceived = false;
  bool finPending = false;  // a FIN beyond a hole
  std::uint32_t finSeq = 0;
  std::uint32_t tsRecent = 0;
  unsigned unacked = 0;  // in-order segments not yet acknowledged
  bool ackNow = false;

  ByteRing& sendBuf() { return buffers->send; }
  ByteRing& recvBuf() { return buffers->receive; }
  Scoreboard& sb() { return buffers->sent; }

  bool synchronized() const {
    return state != TCPState::closed && state != TCPState::synHeld && state != TCPState::synSent &&
           state != TCPState::synReceived;
  }
  bool canReceive() const {
    return state == TCPState::established || state == TCPState::finWait1 || state == TCPState::finWait2;
  }
  bool canSend() const {
    return state == TCPState::established || state == TCPState::closeWait || state == TCPState::finWait1 ||
           state == TCPState::closing || state == TCPState::lastAck;
  }

  // Receiving (connection.cpp).
  void segment(Engine& e, const TCPHeader& h, Time now);
  void synSentSegment(Engine& e, const TCPHeader& h, Time now);
  bool acceptable(const TCPHeader& h) const;
  void processAck(Engine& e, const TCPHeader& h, Time now);
  void receiveData(Engine& e, const TCPHeader& h, Time now);
  void receiveFin(Engine& e, Time now);
  void takeSynOptions(const TCPHeader& h);
  void handshakeDone(Engine& e, const TCPHeader& h, std::uint32_t window, Time now);
  void enterRecovery(Engine& e, Time now);
  void detectLoss(Engine& e, Time now);
  void finAcked(Engine& e, Time now);

  // Sending (output.cpp).
  bool transmit(Engine& e, Time now);
  bool sendSyn(Engine& e, Time now);
  bool sendAck(Engine& e, Time now);
  bool sendProbe(Engine& e, Time now);
  bool sendNew(Engine& e, Time now, bool force);
  bool retransmit(Engine& e, std::size_t i, Time now, bool force);
  bool canProbe() const;
  bool writeSegment(Engine& e, std::uint32_t seq, std::uint8_t flags, Spans payload, Time now);
  std::uint16_t windowField(Engine& e);
  bool windowUpdateDue(Engine& e) const;
  std::uint32_t possibleWindow(Engine& e) const;
  std::uint32_t unsentBytes() const;
  std::uint32_t inflight() const;
  std::uint32_t maxPayload() const;

  // Timers (output.cpp).
  // Arms the tail-loss probe or the retransmission timeout for what is in
  // flight (the persist timer when nothing is and the window is shut).
  // `restart` (an ACK of new data) restarts the timeout; otherwise a pending
  // one keeps its deadline (RFC 6298 section 5) and a probe goes only
  // before it (RFC 8985 section 7.2).
  void armRetransmit(Time now, bool restart);
  void armDelayedAck(Time now);
  void onTimer(Engine& e, Time now);
  void onRetransmitTimeout(Engine& e, Time now);
  Time nextDeadline() const;
};

}  // namespace marlevo::tcpip
