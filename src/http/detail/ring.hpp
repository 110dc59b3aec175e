// A byte ring that grows by doubling and keeps its storage: a stream's
// received body waits here until its reader takes it. Flow control bounds
// how much can be waiting, so the ring stops growing at the window size.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace marlevo::http::detail {

class ByteRing {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void append(const std::uint8_t* data, std::size_t n) {
    if (n == 0) return;
    if (size_ + n > buf_.size()) grow(size_ + n);
    std::size_t cap = buf_.size();
    std::size_t tail = (head_ + size_) % cap;
    std::size_t first = std::min(n, cap - tail);
    std::memcpy(buf_.data() + tail, data, first);
    std::memcpy(buf_.data(), data + first, n - first);
    size_ += n;
  }

  std::size_t take(std::uint8_t* out, std::size_t n) {
    n = std::min(n, size_);
    if (n == 0) return 0;
    std::size_t cap = buf_.size();
    std::size_t first = std::min(n, cap - head_);
    std::memcpy(out, buf_.data() + head_, first);
    std::memcpy(out + first, buf_.data(), n - first);
    head_ = (head_ + n) % cap;
    size_ -= n;
    if (size_ == 0) head_ = 0;
    return n;
  }

  void clear() {
    head_ = 0;
    size_ = 0;
  }

 private:
  void grow(std::size_t need) {
    std::size_t cap = std::max<std::size_t>(buf_.size(), 16384);
    while (cap < need) cap *= 2;
    std::vector<std::uint8_t> next(cap);
    std::size_t n = size_;
    std::size_t h = head_;
    if (n > 0) {
      std::size_t first = std::min(n, buf_.size() - h);
      std::memcpy(next.data(), buf_.data() + h, first);
      std::memcpy(next.data() + first, buf_.data(), n - first);
    }
    buf_.swap(next);
    head_ = 0;
  }

  std::vector<std::uint8_t> buf_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace marlevo::http::detail
