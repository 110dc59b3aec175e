#include "tcpip/congestion.hpp"

#include <algorithm>
#include <cmath>

namespace marlevo::tcpip {

namespace {
constexpr std::uint32_t kInitialWindow = 10;  // segments (RFC 6928)
constexpr double kCubicC = 0.4;
constexpr double kCubicBeta = 0.7;
}  // namespace

Congestion::Congestion(CongestionAlgorithm algo, std::uint32_t mss)
    : algo_(algo), mss_(mss), cwnd_(kInitialWindow * mss) {}

void Congestion::setMSS(std::uint32_t mss) {
  if (mss == 0 || mss == mss_) return;
  cwnd_ = std::uint32_t(std::uint64_t(cwnd_) * mss / mss_);
  mss_ = mss;
}

void Congestion::onAck(std::uint32_t acked, Time now, Time srtt, bool cwndLimited) {
  if (!cwndLimited || acked == 0) return;
  if (cwnd_ < ssthresh_) {
    // Slow start by the bytes acknowledged, up to ssthresh; the rest of
    // this ACK counts towards congestion avoidance.
    std::uint32_t room = ssthresh_ - cwnd_;
    std::uint32_t grow = std::min(acked, room);
    cwnd_ += grow;
    acked -= grow;
    if (acked == 0) return;
  }
  if (algo_ == CongestionAlgorithm::newReno) {
    avoidanceBytes_ += acked;
    if (avoidanceBytes_ >= cwnd_) {
      avoidanceBytes_ -= cwnd_;
      cwnd_ += mss_;
    }
    return;
  }
  cubicAvoidance(acked, now, srtt);
}

void Congestion::cubicAvoidance(std::uint32_t acked, Time now, Time srtt) {
  double mss = mss_;
  if (epoch_ < 0) {
    epoch_ = now;
    cwndSeg_ = cwnd_ / mss;
    if (wMax_ <= cwndSeg_) {
      wMax_ = cwndSeg_;
      k_ = 0;
    } else {
      k_ = std::cbrt((wMax_ - cwndSeg_) / kCubicC);
    }
    wEst_ = cwndSeg_;
  } else if (std::abs(cwndSeg_ * mss - double(cwnd_)) >= mss) {
    cwndSeg_ = cwnd_ / mss;  // changed from outside since the epoch began
  }
  double ackedSeg = acked / mss;
  double t = double(now - epoch_ + srtt) / double(kSecond);
  double target = kCubicC * std::pow(t - k_, 3) + wMax_;
  // The Reno-friendly estimate (RFC 9438 section 4.3).
  constexpr double alpha = 3 * (1 - kCubicBeta) / (1 + kCubicBeta);
  wEst_ += alpha * ackedSeg / cwndSeg_;
  if (target < cwndSeg_) target = cwndSeg_;
  if (target > 1.5 * cwndSeg_) target = 1.5 * cwndSeg_;
  if (wEst_ > target) {
    cwndSeg_ = wEst_;
  } else {
    cwndSeg_ += (target - cwndSeg_) / cwndSeg_ * ackedSeg;
  }
  double bytes = cwndSeg_ * mss;
  cwnd_ = bytes > double(0x3fffffff) ? 0x3fffffff : std::uint32_t(bytes);
  if (cwnd_ < 2 * mss_) cwnd_ = 2 * mss_;
}

void Congestion::cubicReduce(Time) {
  double seg = double(cwnd_) / mss_;
  // Fast convergence: a flow that lost below its last maximum yields.
  if (seg < wLastMax_) wLastMax_ = seg, wMax_ = seg * (1 + kCubicBeta) / 2;
  else wLastMax_ = seg, wMax_ = seg;
  epoch_ = -1;
}

void Congestion::onCongestion(Time now, std::uint32_t inflight) {
  if (algo_ == CongestionAlgorithm::cubic) {
    cubicReduce(now);
    ssthresh_ = std::max<std::uint32_t>(std::uint32_t(cwnd_ * kCubicBeta), 2 * mss_);
  } else {
    ssthresh_ = std::max<std::uint32_t>(inflight / 2, 2 * mss_);
  }
  avoidanceBytes_ = 0;
}

void Congestion::onTimeout(Time now, std::uint32_t inflight) {
  onCongestion(now, inflight);
  cwnd_ = mss_;
}

}  // namespace marlevo::tcpip
