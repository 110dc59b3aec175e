// The sender's record of every segment in flight, kept in sequence order in
// a ring allocated with the connection: where each segment starts and ends,
// when it was last sent, and whether the peer has selectively acknowledged
// it, it is deemed lost, or it has been retransmitted. On top of it runs
// time-based loss detection (RACK, RFC 8985): a segment is lost once a
// segment sent after it has been delivered and a reordering window has
// passed; the same rule finds a lost retransmission.
//
// Flight accounting follows one rule: bytes in flight are the bytes sent and
// not acknowledged, minus the ones selectively acknowledged, minus the ones
// deemed lost and not yet sent again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tcpip/seq.hpp"
#include "tcpip/timer_wheel.hpp"
#include "tcpip/wire.hpp"

namespace marlevo::tcpip {

struct SentSegment {
  static constexpr std::uint8_t kSacked = 1;
  static constexpr std::uint8_t kLost = 2;
  static constexpr std::uint8_t kRetransmitted = 4;  // sent more than once
  static constexpr std::uint8_t kFin = 8;

  std::uint32_t start = 0;
  std::uint32_t end = 0;  // the FIN's sequence number included
  Time sent = 0;          // the last transmission
  std::uint8_t flags = 0;

  std::uint32_t length() const { return end - start; }
  bool is(std::uint8_t f) const { return (flags & f) != 0; }
};

// What one ACK delivered.
struct Delivery {
  std::uint32_t acked = 0;        // bytes the cumulative ACK covered anew
  std::uint32_t sackedAcked = 0;  // of them, bytes already selectively acknowledged
  std::uint32_t sacked = 0;       // bytes newly selectively acknowledged
  Time rtt = -1;                  // a Karn-safe sample, or -1
  bool finAcked = false;
  bool dsack = false;             // a duplicate report (RFC 2883) came with it
  std::uint32_t dsackStart = 0;
  std::uint32_t dsackEnd = 0;
  bool reordering = false;        // a never-resent segment arrived below the highest SACK
};

class Scoreboard {
 public:
  void reset(std::size_t capacity);
  // Room for at least `capacity` records, keeping every record and mark.
  void grow(std::size_t capacity);
  void release() {
    ring_.clear();
    ring_.shrink_to_fit();
    head_ = count_ = 0;
  }

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  bool full() const { return count_ == ring_.size(); }
  SentSegment& at(std::size_t i) { return ring_[(head_ + i) & mask_]; }
  const SentSegment& at(std::size_t i) const { return ring_[(head_ + i) & mask_]; }
  SentSegment& back() { return at(count_ - 1); }

  std::uint32_t sackedBytes() const { return sacked_; }
  std::uint32_t lostBytes() const { return lost_; }
  std::uint32_t sackedSegments() const { return sackedSegs_; }
  std::uint32_t highestSacked() const { return fack_; }
  // Bytes sent and not acknowledged.
  std::uint32_t outstanding() const { return count_ ? at(count_ - 1).end - at(0).start : 0; }
  std::uint32_t inflight() const { return outstanding() - sacked_ - lost_; }

  void push(std::uint32_t start, std::uint32_t end, Time now, bool fin);
  // Removes what `ack` covers (trimming a segment it splits).
  void acknowledge(std::uint32_t ack, Time now, Delivery& d);
  // Marks the segments that `blocks` cover; `una` is the cumulative ACK.
  void selective(const SackBlock* blocks, std::size_t n, std::uint32_t una, Time now, Delivery& d);

  // Loss detection (RFC 8985 section 6.2): marks lost every segment sent
  // before the most recently delivered one and older than the RTT plus
  // `reoWnd`. Returns the time at which the next one would qualify, or 0.
  Time detectLoss(Time now, Time reoWnd);
  // The RACK state: the newest delivered transmission and its RTT.
  Time rackSent() const { return rackSent_; }
  Time rackRtt() const { return rackRtt_; }
  bool reorderingSeen() const { return reorderingSeen_; }
  void setMinRtt(Time minRtt) { minRtt_ = minRtt; }

  // Lowest lost segment at or after index `from`, or size().
  std::size_t nextLost(std::size_t from = 0) const;
  void markLost(std::size_t i);
  void markRetransmitted(std::size_t i, Time now);
  // After a retransmission timeout: everything not selectively acknowledged
  // is lost.
  void markAllLost();
  // Is the segment at i lost (needs resending)?
  bool lost(std::size_t i) const { return at(i).is(SentSegment::kLost); }

 private:
  void deliver(const SentSegment& s, Time now, Delivery& d);
  std::size_t lowerBound(std::uint32_t seq) const;

  std::vector<SentSegment> ring_;
  std::size_t mask_ = 0;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::uint32_t sacked_ = 0;
  std::uint32_t lost_ = 0;
  std::uint32_t sackedSegs_ = 0;
  std::uint32_t fack_ = 0;
  bool fackValid_ = false;
  std::size_t lostHint_ = 0;  // no lost segment below this index
  Time rackSent_ = -1;
  std::uint32_t rackEnd_ = 0;
  Time rackRtt_ = 0;
  Time minRtt_ = 0;
  bool reorderingSeen_ = false;
};

}  // namespace marlevo::tcpip
