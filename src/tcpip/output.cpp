// The send path of a connection and its timers: what it sends when the
// engine gives it a turn, and what each deadline does when it passes.

#include <algorithm>

#include "tcpip/connection.hpp"
#include "tcpip/engine.hpp"

namespace marlevo::tcpip {

std::uint32_t Connection::unsentBytes() const {
  if (finSent || !buffers) return 0;
  return std::uint32_t(buffers->send.size()) - (sndNxt - sndUna);
}

std::uint32_t Connection::inflight() const {
  if (!buffers) return 0;
  std::uint32_t f = buffers->sent.inflight();
  return f > renoSacked ? f - renoSacked : 0;
}

std::uint32_t Connection::maxPayload() const { return mss; }

std::uint32_t Connection::possibleWindow(Engine& e) const {
  std::size_t w = std::min<std::size_t>(buffers->receive.free(), e.receiveShare());
  std::size_t limit = std::size_t(65535) << rcvShift;
  return std::uint32_t(std::min(w, limit));
}

std::uint16_t Connection::windowField(Engine& e) {
  if (!buffers) return 0;
  std::uint32_t want = possibleWindow(e);
  std::uint32_t cur = seqGT(rcvAdv, rcvNxt) ? rcvAdv - rcvNxt : 0;
  // Receiver-side silly window avoidance (RFC 9293 section 3.8.6.2.2): the
  // right edge moves by a segment or half the buffer at least. It never
  // moves back.
  std::uint32_t step = std::min<std::uint32_t>(std::uint32_t(buffers->receive.capacity() / 2), mss);
  if (want > cur && want - cur >= step) rcvAdv = rcvNxt + want;
  std::uint32_t field = (rcvAdv - rcvNxt) >> rcvShift;
  return std::uint16_t(std::min<std::uint32_t>(field, 65535));
}

bool Connection::windowUpdateDue(Engine& e) const {
  std::uint32_t cur = seqGT(rcvAdv, rcvNxt) ? rcvAdv - rcvNxt : 0;
  std::uint32_t want = possibleWindow(e);
  if (want <= cur) return false;
  if (cur < mss) return want >= mss;
  return want >= 2 * cur && want - cur >= mss;
}

bool Connection::writeSegment(Engine& e, std::uint32_t seq, std::uint8_t flags, Spans payload, Time now) {
  std::uint8_t* p = e.slot();
  if (!p) return false;
  TCPSegment s;
  s.seq = seq;
  s.flags = flags;
  if (flags & kACK) s.ack = rcvNxt;
  if (flags & kSYN) {
    bool active = state == TCPState::synSent;
    s.mss = e.ourMSS(tuple.local.family);
    s.sackPermitted = active || sackOk;
    s.timestamp = active || tsOk;
    s.tsVal = e.tsClock(*this, now);
    s.tsEcr = active ? 0 : tsRecent;
    if (active || wsOk) s.wscale = std::int8_t(rcvShift);
    // The window of a SYN is never scaled.
    std::size_t w = std::min<std::size_t>({buffers->receive.free(), e.receiveShare(), 65535});
    synWindow = std::uint16_t(w);
    s.window = synWindow;
    if (!active) rcvAdv = rcvNxt + synWindow;
  } else {
    s.window = (flags & kRST) ? 0 : windowField(e);
    if (tsOk) {
      s.timestamp = true;
      s.tsVal = e.tsClock(*this, now);
      s.tsEcr = tsRecent;
    }
    if (sackOk && !ooo.empty() && (flags & kACK) && !(flags & kRST)) {
      // As many blocks as the options and the MTU leave room for.
      std::size_t used = ipHeaderSize(tuple.local.family) + kTCPHeader + (tsOk ? 12 : 0) + payload.size();
      std::size_t room = std::size_t(e.opt_.mtu) > used ? std::size_t(e.opt_.mtu) - used : 0;
      std::size_t max = room >= 12 ? std::min<std::size_t>((room - 4) / 8, tsOk ? 3 : 4) : 0;
      s.sackCount = std::uint8_t(ooo.blocks(s.sack.data(), max));
    }
  }
  std::size_t len = writeTCP(p, tuple, s, payload.a, payload.b, e.nextID());
  e.commitSlot(len);
  ++e.stats_.segmentsOut;
  if (flags & kACK) {
    lastAckSent = rcvNxt;
    ackNow = false;
    unacked = 0;
    ackAt = 0;
  }
  return true;
}

bool Connection::sendSyn(Engine& e, Time now) {
  std::uint8_t flags = state == TCPState::synSent ? kSYN : std::uint8_t(kSYN | kACK);
  if (!writeSegment(e, iss, flags, {}, now)) return false;
  synDue = false;
  if (synAt == 0) synAt = now;
  if (xmitKind != Xmit::rto) {
    xmitKind = Xmit::rto;
    xmitAt = now + rtt.rto(backoff);
    e.schedule(*this);
  }
  return true;
}

bool Connection::sendAck(Engine& e, Time now) { return writeSegment(e, sndNxt, kACK, {}, now); }

// A zero-window probe as Linux sends it: an ACK one below sndUna, which
// the peer must answer with its current window.
bool Connection::sendProbe(Engine& e, Time now) { return writeSegment(e, sndUna - 1, kACK, {}, now); }

bool Connection::sendNew(Engine& e, Time now, bool force) {
  Scoreboard& board = sb();
  std::uint32_t unsent = unsentBytes();
  bool finNow = finQueued && !finSent;
  if ((unsent == 0 && !finNow) || board.full()) return false;
  std::uint32_t wndEnd = sndUna + sndWnd;
  std::uint32_t wndRoom = seqGT(wndEnd, sndNxt) ? wndEnd - sndNxt : 0;
  std::uint32_t maxp = maxPayload();
  std::uint32_t len = std::min({unsent, maxp, wndRoom});
  if (unsent > 0 && len == 0) return false;  // the window is shut; the persist timer probes
  if (!force) {
    // Sender-side silly window avoidance: a short segment only when it is
    // all there is, or nothing is in flight to bring a larger window.
    if (len < unsent && len < maxp && !board.empty() && len < maxSndWnd / 2) return false;
    std::uint32_t pipe = inflight();
    if (pipe > 0 && pipe + std::max<std::uint32_t>(len, 1) > cc.cwnd()) {
      cwndLimitedStop = true;
      return false;
    }
  }
  bool fin = finNow && len == unsent;
  if (len == 0 && !fin) return false;
  Spans payload = sendBuf().peek(sndNxt - sndUna, len);
  std::uint8_t flags = kACK;
  if (fin) flags |= kFIN;
  if (len && len == unsent) flags |= kPSH;
  if (!writeSegment(e, sndNxt, flags, payload, now)) return false;
  board.push(sndNxt, sndNxt + len + (fin ? 1 : 0), now, fin);
  sndNxt += len + (fin ? 1 : 0);
  if (fin) finSent = true;
  if (recovery == Recovery::fast) prrOut += len;
  // New data restarts the probe timer (RFC 8985 section 7.2).
  armRetransmit(now, false);
  return true;
}

bool Connection::retransmit(Engine& e, std::size_t i, Time now, bool force) {
  Scoreboard& board = sb();
  SentSegment& s = board.at(i);
  bool fin = s.is(SentSegment::kFin);
  std::uint32_t len = s.length() - (fin ? 1 : 0);
  if (!force) {
    std::uint32_t pipe = inflight();
    if (pipe > 0 && pipe + std::max<std::uint32_t>(len, 1) > cc.cwnd()) {
      cwndLimitedStop = true;
      return false;
    }
  }
  Spans payload = sendBuf().peek(s.start - sndUna, len);
  std::uint8_t flags = kACK;
  if (fin) flags |= kFIN;
  if (!writeSegment(e, s.start, flags, payload, now)) return false;
  board.markRetransmitted(i, now);
  ++e.stats_.retransmits;
  if (recovery == Recovery::fast) prrOut += len;
  if (xmitKind != Xmit::rto) armRetransmit(now, false);
  return true;
}

bool Connection::transmit(Engine& e, Time now) {
  switch (state) {
    case TCPState::closed:
    case TCPState::synHeld:
      return false;
    case TCPState::synSent:
    case TCPState::synReceived:
      if (synDue && !sendSyn(e, now)) return true;
      return false;
    case TCPState::timeWait:
      if (ackNow && !sendAck(e, now)) return true;
      return false;
    default:
      break;
  }
  std::size_t sent = 0;
  if (probeDue) {
    if (!sendProbe(e, now)) return true;
    probeDue = false;
    ++sent;
  }
  cwndLimitedStop = false;
  Scoreboard& board = sb();
  while (sent < kTransmitQuantum) {
    if (e.linkFull()) return true;
    std::size_t i = board.nextLost();
    if (i < board.size()) {
      if (retransmit(e, i, now, forceRetransmit)) {
        forceRetransmit = false;
        ++sent;
        continue;
      }
      if (e.linkFull()) return true;
      break;
    }
    if (tlpDue) {
      // The probe: the last segment again, beyond the congestion window.
      // RFC 8985 would send new data when it can; but a Linux receiver
      // whose application lags holds back its ACKs of in-order data for
      // its delayed-ACK time (40 ms and more), while a duplicate it answers
      // at once.
      tlpDue = false;
      bool probed = !board.empty() ? retransmit(e, board.size() - 1, now, true) : sendNew(e, now, true);
      if (probed) {
        tlpOut = true;
        tlpHigh = sndNxt;
        ++e.stats_.probes;
        xmitKind = Xmit::rto;
        xmitAt = now + rtt.rto(backoff);
        e.schedule(*this);
        ++sent;
        continue;
      }
      if (e.linkFull()) {
        tlpDue = true;
        return true;
      }
    }
    if (sendNew(e, now, false)) {
      ++sent;
      continue;
    }
    if (e.linkFull()) return true;
    break;
  }
  if (sent == kTransmitQuantum) return true;
  if (ackNow && !sendAck(e, now)) return true;
  return false;
}

// Unlike RFC 8985, which probes only outside recovery, a probe also goes
// during fast recovery: when a retransmission is lost and the congestion
// window allows nothing after it, no ACK can come to reveal the loss, and a
// Linux receiver short of buffer space holds back its ACKs for up to
// 200 ms. The probe's SACK lets loss detection find the lost
// retransmission instead of the timeout.
bool Connection::canProbe() const {
  return sackOk && recovery != Recovery::loss && !tlpOut && rtt.measured() && canSend();
}

void Connection::armRetransmit(Time now, bool restart) {
  if (!buffers) return;
  Scoreboard& board = sb();
  if (!board.empty()) {
    Time rtoAt = (xmitKind == Xmit::rto && !restart) ? xmitAt : now + rtt.rto(backoff);
    if (canProbe()) {
      Time pto = std::max<Time>(2 * rtt.srtt(), kMinPTO);
      if (board.size() == 1) pto += kWorstDelayedAck;
      if (now + pto < rtoAt) {
        xmitKind = Xmit::tlp;
        xmitAt = now + pto;
        return;
      }
    }
    xmitKind = Xmit::rto;
    xmitAt = rtoAt;
    return;
  }
  if (canSend() && sndWnd == 0 && (unsentBytes() > 0 || (finQueued && !finSent))) {
    if (xmitKind != Xmit::persist) {
      xmitKind = Xmit::persist;
      xmitAt = now + std::clamp<Time>(rtt.rto(persistBackoff), kMinRTO, kMaxPersist);
    }
    return;
  }
  xmitKind = Xmit::none;
}

void Connection::armDelayedAck(Time now) {
  if (ackAt == 0) ackAt = now + kDelayedAck;
}

Time Connection::nextDeadline() const {
  Time t = 0;
  auto take = [&t](Time x) {
    if (x != 0 && (t == 0 || x < t)) t = x;
  };
  if (xmitKind != Xmit::none) take(xmitAt);
  take(reorderAt);
  take(ackAt);
  take(lifeAt);
  return t;
}

void Connection::onTimer(Engine& e, Time now) {
  if (lifeAt != 0 && now >= lifeAt) {
    lifeAt = 0;
    switch (state) {
      case TCPState::timeWait:
        e.kill(*this, CloseReason::normal);
        return;
      case TCPState::synHeld:
        e.kill(*this, CloseReason::timedOut);
        return;
      default:
        if (orphan) {
          e.kill(*this, CloseReason::timedOut);
          return;
        }
        break;
    }
  }
  if (ackAt != 0 && now >= ackAt) {
    ackAt = 0;
    ackNow = true;
    e.wantTransmit(*this);
  }
  if (reorderAt != 0 && now >= reorderAt) {
    reorderAt = 0;
    if (buffers && !sb().empty()) {
      detectLoss(e, now);
      if (sb().lostBytes() > 0) {
        if (recovery == Recovery::open) enterRecovery(e, now);
        e.wantTransmit(*this);
      }
    }
  }
  if (xmitKind != Xmit::none && now >= xmitAt) {
    Xmit kind = xmitKind;
    xmitKind = Xmit::none;
    switch (kind) {
      case Xmit::rto:
        onRetransmitTimeout(e, now);
        if (state == TCPState::closed) return;
        break;
      case Xmit::tlp:
        tlpDue = true;
        xmitKind = Xmit::rto;
        xmitAt = now + rtt.rto(backoff);
        e.wantTransmit(*this);
        break;
      case Xmit::persist:
        probeDue = true;
        ++persistBackoff;
        xmitKind = Xmit::persist;
        xmitAt = now + std::clamp<Time>(rtt.rto(persistBackoff), kMinRTO, kMaxPersist);
        e.wantTransmit(*this);
        break;
      case Xmit::none:
        break;
    }
  }
  e.schedule(*this);
}

void Connection::onRetransmitTimeout(Engine& e, Time now) {
  ++e.stats_.timeouts;
  if (state == TCPState::synSent || state == TCPState::synReceived) {
    if (++retries >= kSynRetries) {
      e.kill(*this, CloseReason::timedOut);
      return;
    }
    ++backoff;
    synDue = true;
    xmitKind = Xmit::rto;
    xmitAt = now + rtt.rto(backoff);
    e.wantTransmit(*this);
    return;
  }
  if (!buffers || sb().empty()) return;
  if (++retries > kDataRetries) {
    e.kill(*this, CloseReason::timedOut);
    return;
  }
  ++backoff;
  cc.onTimeout(now, inflight());
  sb().markAllLost();
  renoSacked = 0;
  dupAcks = 0;
  recovery = Recovery::loss;
  recoverPoint = sndNxt;
  tlpOut = tlpDue = false;
  forceRetransmit = true;
  xmitKind = Xmit::rto;
  xmitAt = now + rtt.rto(backoff);
  e.wantTransmit(*this);
}

}  // namespace marlevo::tcpip
