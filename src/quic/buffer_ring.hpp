// Fixed-capacity containers for the data path: a byte ring whose bytes never
// move once written (QUIC keeps pointers to unacknowledged stream data), and
// a ring of reusable byte buffers for datagrams. Neither allocates after it
// is built, as long as buffers are handed back.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "core/encoding.hpp"

namespace marlevo::quic {

class ByteRing {
 public:
  explicit ByteRing(std::size_t capacity = 0) : buf_(capacity) {}
  std::size_t capacity() const { return buf_.size(); }
  std::size_t size() const { return size_; }
  std::size_t room() const { return buf_.size() - size_; }
  bool empty() const { return size_ == 0; }

  // Appends up to room() bytes; returns how many it took.
  std::size_t push(std::span<const std::uint8_t> data) {
    std::size_t n = std::min(data.size(), room());
    if (n == 0) return 0;  // an empty span may have no data at all
    std::size_t tail = (head_ + size_) % cap();
    std::size_t first = std::min(n, buf_.size() - tail);
    std::memcpy(buf_.data() + tail, data.data(), first);
    std::memcpy(buf_.data(), data.data() + first, n - first);
    size_ += n;
    return n;
  }
  // Copies out and drops up to out.size() bytes from the front.
  std::size_t pop(std::span<std::uint8_t> out) {
    std::size_t n = std::min(out.size(), size_);
    if (n == 0) return 0;
    std::size_t first = std::min(n, buf_.size() - head_);
    std::memcpy(out.data(), buf_.data() + head_, first);
    std::memcpy(out.data() + first, buf_.data(), n - first);
    drop(n);
    return n;
  }
  void drop(std::size_t n) {
    n = std::min(n, size_);
    head_ = (head_ + n) % cap();
    size_ -= n;
    if (size_ == 0) head_ = 0;
  }
  // The bytes from `offset` to the end as at most two contiguous pieces.
  std::size_t pieces(std::size_t offset, std::span<const std::uint8_t> out[2]) const {
    if (offset >= size_) return 0;
    std::size_t start = (head_ + offset) % cap();
    std::size_t n = size_ - offset;
    std::size_t first = std::min(n, buf_.size() - start);
    out[0] = {buf_.data() + start, first};
    if (first == n) return 1;
    out[1] = {buf_.data(), n - first};
    return 2;
  }

 private:
  std::size_t cap() const { return buf_.empty() ? 1 : buf_.size(); }
  std::vector<std::uint8_t> buf_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// A bounded FIFO of byte buffers whose storage is recycled.
class BufferRing {
 public:
  explicit BufferRing(std::size_t capacity) : slots_(capacity) {}
  bool empty() const { return count_ == 0; }
  bool full() const { return count_ == slots_.size(); }
  std::size_t size() const { return count_; }

  // Copies `data` into the next slot; false when full.
  bool push(std::span<const std::uint8_t> data) {
    if (full()) return false;
    Bytes& slot = slots_[(head_ + count_) % slots_.size()];
    slot.assign(data.begin(), data.end());
    ++count_;
    return true;
  }
  // The concatenation of `parts` into the next slot; false when full.
  bool push(std::span<const std::span<const std::uint8_t>> parts) {
    if (full()) return false;
    Bytes& slot = slots_[(head_ + count_) % slots_.size()];
    slot.clear();
    for (auto p : parts) slot.insert(slot.end(), p.begin(), p.end());
    ++count_;
    return true;
  }
  Bytes& front() { return slots_[head_]; }
  // Drops the front; with `out`, swaps it out first so that the caller owns
  // its bytes and the slot keeps the caller's old buffer for reuse.
  void pop(Bytes* out = nullptr) {
    if (out) std::swap(*out, slots_[head_]);
    head_ = (head_ + 1) % slots_.size();
    --count_;
  }
  void clear() {
    head_ = 0;
    count_ = 0;
  }

 private:
  std::vector<Bytes> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

}  // namespace marlevo::quic
