// Congestion control of one connection's sender, in bytes: CUBIC (RFC 9438)
// or NewReno (RFC 5681, RFC 6582). Both share slow start from an initial
// window of ten segments (RFC 6928); they differ in how the window grows in
// congestion avoidance and how far it falls on a congestion event. Recovery
// itself (which segments to resend, how much to send while recovering) is
// the connection's; this class only keeps cwnd and ssthresh.
#pragma once

#include <cstdint>

#include "tcpip/timer_wheel.hpp"

namespace marlevo::tcpip {

enum class CongestionAlgorithm : std::uint8_t { cubic, newReno };

class Congestion {
 public:
  Congestion(CongestionAlgorithm algo, std::uint32_t mss);

  std::uint32_t cwnd() const { return cwnd_; }
  std::uint32_t ssthresh() const { return ssthresh_; }
  bool inSlowStart() const { return cwnd_ < ssthresh_; }

  // `acked` bytes newly delivered; growth only when the sender was using
  // its window (RFC 7661), so an application-limited flow keeps a window
  // it has validated.
  void onAck(std::uint32_t acked, Time now, Time srtt, bool cwndLimited);
  // A loss found by fast retransmit or loss detection: sets ssthresh; the
  // caller shrinks cwnd towards it during recovery and calls
  // endRecovery() when done.
  void onCongestion(Time now, std::uint32_t inflight);
  void endRecovery() { cwnd_ = ssthresh_; }
  // Sets cwnd directly (proportional rate reduction while recovering).
  void setCwnd(std::uint32_t bytes) { cwnd_ = bytes < mss_ ? mss_ : bytes; }
  // A retransmission timeout: ssthresh as for a loss, cwnd one segment.
  void onTimeout(Time now, std::uint32_t inflight);
  void setMSS(std::uint32_t mss);

 private:
  void cubicAvoidance(std::uint32_t acked, Time now, Time srtt);
  void cubicReduce(Time now);

  CongestionAlgorithm algo_;
  std::uint32_t mss_;
  std::uint32_t cwnd_;
  std::uint32_t ssthresh_ = 0x7fffffff;
  std::uint32_t avoidanceBytes_ = 0;  // NewReno: bytes acked towards the next segment
  // CUBIC state, in segments and seconds.
  double wMax_ = 0;
  double wLastMax_ = 0;
  double k_ = 0;
  double wEst_ = 0;
  Time epoch_ = -1;
  double cwndSeg_ = 0;  // cwnd in segments with its fraction
};

}  // namespace marlevo::tcpip
