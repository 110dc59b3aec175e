// A ring of reusable byte buffers for datagrams: it allocates nothing once
// its slots have grown to the datagrams' size, as long as buffers are handed
// back. Slots are made as the queue first gets that deep, so an idle
// connection's queues cost next to nothing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/encoding.hpp"

namespace marlevo::quic {

// A bounded FIFO of byte buffers whose storage is recycled.
class BufferRing {
 public:
  explicit BufferRing(std::size_t capacity) : capacity_(capacity) {}
  bool empty() const { return count_ == 0; }
  bool full() const { return count_ == capacity_; }
  std::size_t size() const { return count_; }

  // Copies `data` into the next slot; false when full.
  bool push(std::span<const std::uint8_t> data) {
    if (full()) return false;
    Bytes& slot = back();
    slot.assign(data.begin(), data.end());
    ++count_;
    return true;
  }
  // The concatenation of `parts` into the next slot; false when full.
  bool push(std::span<const std::span<const std::uint8_t>> parts) {
    if (full()) return false;
    Bytes& slot = back();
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
  // The slot after the last, made when every slot is taken (bytes of
  // earlier slots stay where they are; references to them may not).
  Bytes& back() {
    if (count_ == slots_.size()) {
      std::rotate(slots_.begin(), slots_.begin() + std::ptrdiff_t(head_), slots_.end());
      head_ = 0;
      slots_.emplace_back();
    }
    return slots_[(head_ + count_) % slots_.size()];
  }

  std::size_t capacity_;
  std::vector<Bytes> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

}  // namespace marlevo::quic
