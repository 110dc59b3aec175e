#include "tcpip/scoreboard.hpp"

#include <bit>
#include <cassert>

namespace marlevo::tcpip {

namespace {
// RFC 8985's "sent after": later, or at the same time and further on.
bool sentAfter(Time t1, std::uint32_t end1, Time t2, std::uint32_t end2) {
  return t1 > t2 || (t1 == t2 && seqGT(end1, end2));
}
}  // namespace

void Scoreboard::reset(std::size_t capacity) {
  std::size_t cap = std::bit_ceil(capacity < 4 ? std::size_t(4) : capacity);
  ring_.assign(cap, SentSegment{});
  mask_ = cap - 1;
  head_ = count_ = 0;
  sacked_ = lost_ = sackedSegs_ = 0;
  fackValid_ = false;
  lostHint_ = 0;
  rackSent_ = -1;
  rackRtt_ = 0;
  minRtt_ = 0;
  reorderingSeen_ = false;
}

void Scoreboard::grow(std::size_t capacity) {
  std::size_t cap = std::bit_ceil(capacity);
  if (cap <= ring_.size()) return;
  std::vector<SentSegment> ring(cap);
  for (std::size_t i = 0; i < count_; ++i) ring[i] = at(i);
  ring_ = std::move(ring);
  mask_ = cap - 1;
  head_ = 0;
}

void Scoreboard::push(std::uint32_t start, std::uint32_t end, Time now, bool fin) {
  assert(!full());
  at(count_) = SentSegment{start, end, now, fin ? SentSegment::kFin : std::uint8_t(0)};
  ++count_;
}

void Scoreboard::deliver(const SentSegment& s, Time now, Delivery& d) {
  Time rtt = now - s.sent;
  if (s.is(SentSegment::kRetransmitted)) {
    // Faster than any RTT seen: the original, not this copy, arrived.
    if (rtt < minRtt_) return;
  }
  rackRtt_ = rtt;
  if (sentAfter(s.sent, s.end, rackSent_, rackEnd_)) {
    rackSent_ = s.sent;
    rackEnd_ = s.end;
  }
  (void)d;
}

void Scoreboard::acknowledge(std::uint32_t ack, Time now, Delivery& d) {
  while (count_) {
    SentSegment& s = at(0);
    if (seqLE(s.end, ack)) {
      std::uint32_t len = s.length();
      d.acked += len;
      if (s.is(SentSegment::kSacked)) {
        d.sackedAcked += len;
        sacked_ -= len;
        --sackedSegs_;
      } else {
        if (s.is(SentSegment::kLost)) lost_ -= len;
        if (!s.is(SentSegment::kRetransmitted)) {
          d.rtt = now - s.sent;  // Karn: only segments sent once
          if (fackValid_ && seqLT(s.end, fack_)) d.reordering = reorderingSeen_ = true;
        }
        deliver(s, now, d);
      }
      if (s.is(SentSegment::kFin)) d.finAcked = true;
      head_ = (head_ + 1) & mask_;
      --count_;
      if (lostHint_) --lostHint_;
      continue;
    }
    if (seqLT(s.start, ack)) {
      std::uint32_t cut = ack - s.start;
      d.acked += cut;
      if (s.is(SentSegment::kSacked)) {
        sacked_ -= cut;
        d.sackedAcked += cut;
      } else if (s.is(SentSegment::kLost)) {
        lost_ -= cut;
      }
      s.start = ack;
    }
    break;
  }
  if (fackValid_ && (count_ == 0 || seqGE(ack, fack_))) fackValid_ = false;
}

std::size_t Scoreboard::lowerBound(std::uint32_t seq) const {
  std::size_t lo = 0, hi = count_;
  while (lo < hi) {
    std::size_t mid = (lo + hi) / 2;
    if (seqLT(at(mid).start, seq)) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

void Scoreboard::selective(const SackBlock* blocks, std::size_t n, std::uint32_t una, Time now, Delivery& d) {
  for (std::size_t b = 0; b < n; ++b) {
    SackBlock blk = blocks[b];
    if (!seqLT(blk.start, blk.end)) continue;
    // A duplicate report: below the cumulative ACK, or the first block
    // inside the second (RFC 2883).
    bool dup = seqLE(blk.end, una) ||
               (b == 0 && n > 1 && seqGE(blk.start, blocks[1].start) && seqLE(blk.end, blocks[1].end));
    if (dup) {
      d.dsack = true;
      d.dsackStart = blk.start;
      d.dsackEnd = blk.end;
      continue;
    }
    if (count_ == 0) continue;
    // Only what was sent counts; anything beyond is a lie and ignored.
    if (seqGT(blk.end, back().end) || seqLT(blk.start, una)) continue;
    for (std::size_t i = lowerBound(blk.start); i < count_ && seqLE(at(i).end, blk.end); ++i) {
      SentSegment& s = at(i);
      if (s.is(SentSegment::kSacked)) continue;
      std::uint32_t len = s.length();
      s.flags |= SentSegment::kSacked;
      sacked_ += len;
      ++sackedSegs_;
      d.sacked += len;
      if (s.is(SentSegment::kLost)) {
        s.flags &= std::uint8_t(~SentSegment::kLost);
        lost_ -= len;
      }
      if (!s.is(SentSegment::kRetransmitted) && fackValid_ && seqLT(s.end, fack_)) d.reordering = reorderingSeen_ = true;
      deliver(s, now, d);
      if (!fackValid_ || seqGT(s.end, fack_)) {
        fack_ = s.end;
        fackValid_ = true;
      }
    }
  }
}

Time Scoreboard::detectLoss(Time now, Time reoWnd) {
  if (rackSent_ < 0) return 0;
  Time timeout = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    SentSegment& s = at(i);
    if (s.is(SentSegment::kSacked)) continue;
    if (sentAfter(s.sent, s.end, rackSent_, rackEnd_)) {
      // Segments sent once are in time order: none after this qualifies.
      if (!s.is(SentSegment::kRetransmitted)) break;
      continue;
    }
    if (s.is(SentSegment::kLost)) continue;
    Time due = s.sent + rackRtt_ + reoWnd;
    if (due <= now) {
      markLost(i);
    } else if (timeout == 0 || due < timeout) {
      timeout = due;
    }
  }
  return timeout;
}

std::size_t Scoreboard::nextLost(std::size_t from) const {
  std::size_t i = from > lostHint_ ? from : lostHint_;
  if (lost_ == 0) return count_;
  while (i < count_ && !at(i).is(SentSegment::kLost)) ++i;
  return i;
}

void Scoreboard::markLost(std::size_t i) {
  SentSegment& s = at(i);
  if (s.is(SentSegment::kLost) || s.is(SentSegment::kSacked)) return;
  s.flags |= SentSegment::kLost;
  lost_ += s.length();
  if (i < lostHint_) lostHint_ = i;
}

void Scoreboard::markRetransmitted(std::size_t i, Time now) {
  SentSegment& s = at(i);
  if (s.is(SentSegment::kLost)) {
    s.flags &= std::uint8_t(~SentSegment::kLost);
    lost_ -= s.length();
  }
  s.flags |= SentSegment::kRetransmitted;
  s.sent = now;
  if (lostHint_ == i) ++lostHint_;
}

void Scoreboard::markAllLost() {
  lostHint_ = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    SentSegment& s = at(i);
    if (s.is(SentSegment::kSacked) || s.is(SentSegment::kLost)) continue;
    s.flags |= SentSegment::kLost;
    lost_ += s.length();
  }
}

}  // namespace marlevo::tcpip
