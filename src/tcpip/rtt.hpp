// The retransmission timer's estimator (RFC 6298): smoothed RTT and its
// variation from samples taken by Karn's rule (never from a retransmitted
// segment), the timeout derived from them and its exponential backoff. The
// smallest sample seen is kept for the reordering window of loss detection.
#pragma once

#include <algorithm>

#include "tcpip/timer_wheel.hpp"

namespace marlevo::tcpip {

class RttEstimator {
 public:
  struct Limits {
    Time initial;
    Time min;
    Time max;
  };
  explicit RttEstimator(Limits l) : limits_(l) {}

  void sample(Time rtt) {
    if (rtt < 0) return;
    if (minRtt_ == 0 || rtt < minRtt_) minRtt_ = std::max<Time>(rtt, 1);
    if (!measured_) {
      srtt_ = rtt;
      rttvar_ = rtt / 2;
      measured_ = true;
    } else {
      Time err = srtt_ > rtt ? srtt_ - rtt : rtt - srtt_;
      rttvar_ = (3 * rttvar_ + err) / 4;
      srtt_ = (7 * srtt_ + rtt) / 8;
    }
  }

  bool measured() const { return measured_; }
  Time srtt() const { return srtt_; }
  Time rttvar() const { return rttvar_; }
  Time minRtt() const { return minRtt_; }

  // The timeout before backoff.
  Time base() const {
    if (!measured_) return limits_.initial;
    Time rto = srtt_ + std::max<Time>(TimerWheel::kTick, 4 * rttvar_);
    return std::clamp(rto, limits_.min, limits_.max);
  }
  // The timeout with `backoff` doublings, at most the maximum.
  Time rto(unsigned backoff) const {
    Time r = base();
    for (unsigned i = 0; i < backoff && r < limits_.max; ++i) r *= 2;
    return std::min(r, limits_.max);
  }

 private:
  Limits limits_;
  Time srtt_ = 0;
  Time rttvar_ = 0;
  Time minRtt_ = 0;
  bool measured_ = false;
};

}  // namespace marlevo::tcpip
