// The receive path of a connection: what one arriving segment does.

#include "tcpip/connection.hpp"

#include <algorithm>

#include "tcpip/engine.hpp"

namespace marlevo::tcpip {

const char* stateName(TCPState s) {
  switch (s) {
    case TCPState::closed: return "CLOSED";
    case TCPState::synHeld: return "SYN-HELD";
    case TCPState::synSent: return "SYN-SENT";
    case TCPState::synReceived: return "SYN-RECEIVED";
    case TCPState::established: return "ESTABLISHED";
    case TCPState::finWait1: return "FIN-WAIT-1";
    case TCPState::finWait2: return "FIN-WAIT-2";
    case TCPState::closing: return "CLOSING";
    case TCPState::timeWait: return "TIME-WAIT";
    case TCPState::closeWait: return "CLOSE-WAIT";
    case TCPState::lastAck: return "LAST-ACK";
  }
  return "?";
}

void Connection::takeSynOptions(const TCPHeader& h) {
  peerMSS = h.mss ? std::max(h.mss, kMinMSS) : (tuple.local.family == 4 ? kDefaultMSS4 : kDefaultMSS6);
  sackOk = h.sackPermitted;
  tsOk = h.timestamp;
  if (tsOk) tsRecent = h.tsVal;
  wsOk = h.wscale >= 0;
  sndShift = wsOk ? std::uint8_t(h.wscale) : 0;
  sndWnd = h.window;  // never scaled in a SYN
}

void Connection::segment(Engine& e, const TCPHeader& h, Time now) {
  switch (state) {
    case TCPState::closed:
      return;
    case TCPState::synHeld:
      // Still undecided: only the peer giving up counts.
      if (h.has(kRST) && h.seq == irs + 1) e.kill(*this, CloseReason::reset);
      return;
    case TCPState::synSent:
      synSentSegment(e, h, now);
      return;
    default:
      break;
  }
  if (state == TCPState::synReceived && h.has(kSYN) && !h.has(kACK) && !h.has(kRST)) {
    // The peer did not get our SYN-ACK.
    if (h.seq == irs) {
      synDue = true;
      e.wantTransmit(*this);
    }
    return;
  }

  // PAWS (RFC 7323 section 5.3): an old timestamp is a segment from the past.
  if (tsOk && h.timestamp && !h.has(kRST) && seqLT(h.tsVal, tsRecent)) {
    ackNow = true;
    e.wantTransmit(*this);
    return;
  }
  if (!acceptable(h)) {
    // Answering is what keeps a zero-window prober (and a peer that lost
    // our ACK) going; a closed window still takes valid ACKs.
    if (!h.has(kRST)) {
      if (rcvAdv == rcvNxt && h.seq == rcvNxt && h.has(kACK) && !h.has(kSYN) && synchronized() &&
          !seqGT(h.ack, sndNxt)) {
        processAck(e, h, now);
        if (state == TCPState::closed) return;
      }
      ackNow = true;
      e.wantTransmit(*this);
    }
    return;
  }
  if (tsOk && h.timestamp && seqLE(h.seq, lastAckSent) && seqGE(h.tsVal, tsRecent)) tsRecent = h.tsVal;

  // RFC 5961 section 3: only a reset exactly at rcvNxt is taken; one
  // elsewhere in the window gets a challenge ACK.
  if (h.has(kRST)) {
    if (h.seq == rcvNxt) {
      e.kill(*this, CloseReason::reset);
    } else if (e.challengeAllowed(now)) {
      ackNow = true;
      e.wantTransmit(*this);
    }
    return;
  }
  // RFC 5961 section 4: a SYN on a synchronized connection is challenged.
  if (h.has(kSYN)) {
    if (e.challengeAllowed(now)) {
      ackNow = true;
      e.wantTransmit(*this);
    }
    return;
  }
  if (!h.has(kACK)) return;

  if (state == TCPState::synReceived) {
    if (!(seqLT(sndUna, h.ack) && seqLE(h.ack, sndNxt))) {
      e.sendReset(tuple, h.ack, 0, kRST);
      return;
    }
    handshakeDone(e, h, std::uint32_t(h.window) << sndShift, now);
  }

  // RFC 9293 and RFC 5961 section 5: an ACK of data never sent is answered
  // and dropped, and so is one older than the largest window allows.
  if (seqGT(h.ack, sndNxt)) {
    ackNow = true;
    e.wantTransmit(*this);
    return;
  }
  if (seqLT(h.ack, sndUna - std::max<std::uint32_t>(maxSndWnd, 65535))) {
    ackNow = true;
    e.wantTransmit(*this);
    return;
  }
  // TIME-WAIT (RFC 9293 section 3.10.7.4): nothing more is taken; what
  // carries data or a FIN is answered with an ACK.
  if (state == TCPState::timeWait) {
    if (!h.payload.empty() || h.has(kFIN)) {
      ackNow = true;
      e.wantTransmit(*this);
    }
    return;
  }
  processAck(e, h, now);
  if (state == TCPState::closed) return;

  if (!h.payload.empty() || h.has(kFIN)) {
    if (canReceive()) {
      receiveData(e, h, now);
    } else if (!h.payload.empty()) {
      // Data after the peer's FIN: nothing to do with it but say so.
      ackNow = true;
      e.wantTransmit(*this);
    }
  }
}

bool Connection::acceptable(const TCPHeader& h) const {
  std::uint32_t len = h.length();
  std::uint32_t wnd = rcvAdv - rcvNxt;
  if (len == 0) {
    if (wnd == 0) return h.seq == rcvNxt;
    return seqIn(h.seq, rcvNxt, rcvNxt + wnd);
  }
  if (wnd == 0) return false;
  return seqIn(h.seq, rcvNxt, rcvNxt + wnd) || seqIn(h.seq + len - 1, rcvNxt, rcvNxt + wnd);
}

void Connection::synSentSegment(Engine& e, const TCPHeader& h, Time now) {
  if (h.has(kACK) && (seqLE(h.ack, iss) || seqGT(h.ack, sndNxt))) {
    if (!h.has(kRST)) e.sendReset(tuple, h.ack, 0, kRST);
    return;
  }
  if (h.has(kRST)) {
    if (h.has(kACK)) e.kill(*this, CloseReason::refused);
    return;
  }
  if (!h.has(kSYN)) return;
  irs = h.seq;
  rcvNxt = irs + 1;
  takeSynOptions(h);
  if (!wsOk) rcvShift = 0;
  mss = std::uint16_t(std::min<unsigned>(peerMSS, e.ourMSS(tuple.local.family)) - (tsOk ? 12 : 0));
  cc = Congestion(e.opt_.congestion, mss);
  // What our SYN offered is the window until our first ACK says more.
  rcvAdv = rcvNxt + synWindow;
  lastAckSent = rcvNxt;
  if (!h.has(kACK)) {
    // Simultaneous open: answer with a SYN-ACK.
    state = TCPState::synReceived;
    synDue = true;
    e.wantTransmit(*this);
    return;
  }
  ackNow = true;
  handshakeDone(e, h, h.window, now);  // a SYN's window is never scaled
}

void Connection::handshakeDone(Engine& e, const TCPHeader& h, std::uint32_t window, Time now) {
  sndUna = h.ack;
  sndWnd = window;
  maxSndWnd = sndWnd;
  sndWl1 = h.seq;
  sndWl2 = h.ack;
  if (retries == 0) rtt.sample(now - synAt);  // Karn: not from a repeated SYN
  backoff = retries = 0;
  xmitKind = Xmit::none;
  state = finQueued ? TCPState::finWait1 : TCPState::established;
  e.schedule(*this);
  e.notify(*this, kEstablished | kWritable);
  e.wantTransmit(*this);
}

void Connection::processAck(Engine& e, const TCPHeader& h, Time now) {
  if (!buffers) return;
  Scoreboard& board = sb();
  const std::uint32_t ack = h.ack;
  const std::uint32_t priorInflight = inflight();
  const bool newAck = seqGT(ack, sndUna);

  // The window (RFC 9293 section 3.10.7.4), from the newest segment only.
  std::uint32_t wnd = std::uint32_t(h.window) << sndShift;
  if (seqLT(sndWl1, h.seq) || (sndWl1 == h.seq && seqLE(sndWl2, ack))) {
    if (wnd > sndWnd) e.wantTransmit(*this);
    sndWnd = wnd;
    sndWl1 = h.seq;
    sndWl2 = ack;
    maxSndWnd = std::max(maxSndWnd, wnd);
    if (wnd > 0 && xmitKind == Xmit::persist) {
      xmitKind = Xmit::none;
      persistBackoff = 0;
      e.wantTransmit(*this);
    }
  }

  Delivery d;
  if (newAck) {
    board.acknowledge(ack, now, d);
    std::uint32_t data = d.acked - (d.finAcked ? 1 : 0);
    sendBuf().consume(std::min<std::size_t>(data, sendBuf().size()));
    sndUna = ack;
    backoff = 0;
    retries = 0;
    if (data) e.notify(*this, kWritable);
  }
  if (sackOk && h.sackCount) board.selective(h.sack.data(), h.sackCount, sndUna, now, d);
  if (d.rtt >= 0) {
    rtt.sample(d.rtt);
    board.setMinRtt(rtt.minRtt());
  }
  if (d.dsack && reoMult < 16) ++reoMult;

  // Without SACK, duplicate ACKs stand for segments that left the network
  // (RFC 5681, NewReno of RFC 6582). A window change does not disqualify
  // one: Linux moves its window while it holds out-of-order data, and
  // insisting on an equal window would never count three.
  bool dup = !newAck && h.payload.empty() && !h.has(kFIN) && !board.empty();
  if (!sackOk) {
    if (newAck) {
      renoSacked = d.acked >= renoSacked ? 0 : renoSacked - d.acked;
      dupAcks = 0;
      if (recovery == Recovery::fast && seqLT(ack, recoverPoint) && !board.empty()) board.markLost(0);
    } else if (dup) {
      ++dupAcks;
      std::uint32_t cap = board.outstanding() > mss ? board.outstanding() - mss : 0;
      renoSacked = std::min(renoSacked + mss, cap);
      if (recovery == Recovery::open && dupAcks == 3) board.markLost(0);
    }
  }

  if (tlpOut && (board.empty() || seqGE(sndUna, tlpHigh))) tlpOut = false;
  if (board.empty()) reorderAt = 0;
  else if (sackOk) detectLoss(e, now);
  if (board.lostBytes() > 0 && recovery == Recovery::open) enterRecovery(e, now);

  if (recovery != Recovery::open && seqGE(sndUna, recoverPoint)) {
    if (recovery == Recovery::fast) cc.endRecovery();
    recovery = Recovery::open;
  } else if (recovery == Recovery::fast) {
    // Proportional rate reduction (RFC 6937, with slow-start reduction
    // bound): send about as much as was delivered, scaled to ssthresh.
    std::int64_t delivered = std::int64_t(d.acked) - d.sackedAcked + d.sacked + ((dup && !sackOk) ? mss : 0);
    if (delivered > 0) prrDelivered += std::uint32_t(delivered);
    std::int64_t pipe = inflight();
    std::int64_t ssthresh = cc.ssthresh();
    std::int64_t sndcnt;
    if (pipe > ssthresh) {
      std::int64_t fs = std::max<std::uint32_t>(recoverFS, 1);
      sndcnt = (std::int64_t(prrDelivered) * ssthresh + fs - 1) / fs - prrOut;
    } else {
      sndcnt = std::min<std::int64_t>(ssthresh - pipe,
                                      std::max<std::int64_t>(std::int64_t(prrDelivered) - prrOut, delivered) + mss);
    }
    if (sndcnt < 0) sndcnt = 0;
    cc.setCwnd(std::uint32_t(pipe + sndcnt));
  }
  if (newAck && recovery != Recovery::fast) {
    bool limited = cwndLimitedStop || priorInflight + mss >= cc.cwnd();
    cc.onAck(d.acked - d.sackedAcked, now, rtt.srtt(), limited);
  }

  if (d.finAcked) {
    finAcked(e, now);
    if (state == TCPState::closed || state == TCPState::timeWait) return;
  }
  if (newAck) armRetransmit(now, true);
  else if (xmitKind == Xmit::none && !board.empty()) armRetransmit(now, false);
  if (newAck || d.sacked || board.lostBytes()) e.wantTransmit(*this);
  e.schedule(*this);
}

void Connection::detectLoss(Engine& e, Time now) {
  Scoreboard& board = sb();
  Time reo = 0;
  // RFC 8985 section 6.2 step 4: no window before reordering was seen
  // once recovering or three segments are selectively acknowledged.
  if (board.reorderingSeen() || (recovery == Recovery::open && board.sackedSegments() < 3))
    reo = std::min<Time>(rtt.minRtt() * reoMult / 4, rtt.srtt());
  reorderAt = board.detectLoss(now, reo);
  e.schedule(*this);
}

void Connection::enterRecovery(Engine& e, Time now) {
  recovery = Recovery::fast;
  recoverPoint = sndNxt;
  recoverFS = sb().outstanding();
  cc.onCongestion(now, inflight());
  prrDelivered = prrOut = 0;
  forceRetransmit = true;
  tlpOut = false;
  ++e.stats_.recoveries;
  armRetransmit(now, false);
}

void Connection::finAcked(Engine& e, Time now) {
  switch (state) {
    case TCPState::finWait1:
      state = TCPState::finWait2;
      if (orphan) {
        lifeAt = now + kOrphanTimeout;
        e.schedule(*this);
      }
      break;
    case TCPState::closing:
      e.enterTimeWait(*this, now);
      break;
    case TCPState::lastAck:
      e.kill(*this, CloseReason::normal);
      break;
    default:
      break;
  }
  xmitKind = Xmit::none;
  tlpOut = false;
}

void Connection::receiveData(Engine& e, const TCPHeader& h, Time now) {
  std::uint32_t seq = h.seq;
  auto data = h.payload;
  const std::uint32_t end = h.seq + std::uint32_t(h.payload.size());
  bool fin = h.has(kFIN);
  if (seqLT(seq, rcvNxt)) {
    std::uint32_t skip = rcvNxt - seq;
    data = skip >= data.size() ? data.subspan(data.size()) : data.subspan(skip);
    seq = rcvNxt;
  }
  std::uint32_t room = seqGT(rcvAdv, seq) ? rcvAdv - seq : 0;
  if (data.size() > room) {
    data = data.first(room);
    fin = false;  // beyond the window, and so is what follows it
  }
  if (!data.empty() && orphan) {
    // The user has closed: nobody will read this, so say so (RFC 9293
    // section 3.10.4 leaves it to us; Linux resets too).
    e.sendReset(tuple, sndNxt, rcvNxt, kRST | kACK);
    e.kill(*this, CloseReason::aborted);
    return;
  }
  if (!data.empty()) {
    std::uint32_t n = std::uint32_t(data.size());
    if (seq == rcvNxt) {
      recvBuf().writeAt(0, data);
      recvBuf().commit(n);
      rcvNxt += n;
      if (!ooo.empty()) {
        std::uint32_t edge = ooo.advance(rcvNxt);
        if (edge != rcvNxt) {
          recvBuf().commit(edge - rcvNxt);
          rcvNxt = edge;
        }
        ackNow = true;  // a hole filled: tell the sender at once
      }
      e.notify(*this, kReadable);
      if (++unacked >= 2) ackNow = true;
      else if (!ackNow) armDelayedAck(now);
    } else {
      recvBuf().writeAt(seq - rcvNxt, data);
      if (!ooo.add(seq, seq + n)) ++e.stats_.outOfOrderDropped;
      ackNow = true;  // a duplicate ACK with SACK blocks, at once
    }
  } else if (!h.payload.empty()) {
    ackNow = true;  // all of it seen before
  }
  if (fin) {
    finSeq = end;
    finPending = true;
  }
  if (finPending) {
    if (rcvNxt == finSeq) receiveFin(e, now);
    else ackNow = true;
  }
  if (ackNow) e.wantTransmit(*this);
}

void Connection::receiveFin(Engine& e, Time now) {
  finPending = false;
  finReceived = true;
  rcvNxt += 1;
  ackNow = true;
  e.wantTransmit(*this);
  e.notify(*this, kReadable);
  switch (state) {
    case TCPState::established:
      state = TCPState::closeWait;
      break;
    case TCPState::finWait1:
      state = TCPState::closing;
      break;
    case TCPState::finWait2:
      e.enterTimeWait(*this, now);
      break;
    default:
      break;
  }
}

}  // namespace marlevo::tcpip
