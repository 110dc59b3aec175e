// A fixed number of disjoint sequence ranges, kept sorted: the out-of-order
// data a receiver holds beyond its next expected byte. Adjacent or
// overlapping ranges merge. The ranges it most recently grew are remembered
// for the SACK blocks, which list them newest first (RFC 2018).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "tcpip/seq.hpp"
#include "tcpip/wire.hpp"

namespace marlevo::tcpip {

template <std::size_t N>
class SeqRanges {
 public:
  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  const SackBlock& operator[](std::size_t i) const { return r_[i]; }
  void clear() {
    n_ = 0;
    recentCount_ = 0;
  }

  // Adds [start, end); false when it would need a range beyond N (nothing
  // changes then).
  bool add(std::uint32_t start, std::uint32_t end) {
    if (!seqLT(start, end)) return true;
    std::size_t i = 0;
    while (i < n_ && seqLT(r_[i].end, start)) ++i;
    // r_[i] is the first range that ends at or after start.
    std::size_t j = i;
    while (j < n_ && seqLE(r_[j].start, end)) ++j;
    // r_[i, j) touch [start, end).
    if (i == j) {
      if (n_ == N) return false;
      for (std::size_t k = n_; k > i; --k) r_[k] = r_[k - 1];
      r_[i] = {start, end};
      ++n_;
    } else {
      SackBlock merged{seqMin(start, r_[i].start), seqMax(end, r_[j - 1].end)};
      r_[i] = merged;
      std::size_t gone = j - i - 1;
      for (std::size_t k = i + 1; k + gone < n_; ++k) r_[k] = r_[k + gone];
      n_ -= gone;
    }
    noteRecent(start);
    return true;
  }

  // Removes everything below `seq`; returns the end of a range that started
  // at or below seq (the new contiguous edge), or seq when none did.
  std::uint32_t advance(std::uint32_t seq) {
    std::uint32_t edge = seq;
    std::size_t drop = 0;
    while (drop < n_ && seqLE(r_[drop].start, edge)) {
      edge = seqMax(edge, r_[drop].end);
      ++drop;
    }
    for (std::size_t k = 0; k + drop < n_; ++k) r_[k] = r_[k + drop];
    n_ -= drop;
    return edge;
  }

  // Up to `max` blocks, the most recently grown first, then the rest in
  // order.
  std::size_t blocks(SackBlock* out, std::size_t max) const {
    std::size_t k = 0;
    auto taken = [&](std::size_t idx) {
      for (std::size_t q = 0; q < k; ++q)
        if (out[q] == r_[idx]) return true;
      return false;
    };
    for (std::size_t q = 0; q < recentCount_ && k < max; ++q) {
      for (std::size_t i = 0; i < n_; ++i) {
        if (seqLE(r_[i].start, recent_[q]) && seqLT(recent_[q], r_[i].end)) {
          if (!taken(i)) out[k++] = r_[i];
          break;
        }
      }
    }
    for (std::size_t i = 0; i < n_ && k < max; ++i)
      if (!taken(i)) out[k++] = r_[i];
    return k;
  }

 private:
  void noteRecent(std::uint32_t seq) {
    std::size_t m = recentCount_ < recent_.size() ? recentCount_++ : recent_.size() - 1;
    for (std::size_t q = m; q > 0; --q) recent_[q] = recent_[q - 1];
    recent_[0] = seq;
  }

  std::array<SackBlock, N> r_{};
  std::size_t n_ = 0;
  std::array<std::uint32_t, 4> recent_{};
  std::size_t recentCount_ = 0;
};

}  // namespace marlevo::tcpip
