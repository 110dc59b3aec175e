// A byte ring of power-of-two capacity, allocated once: the send buffer
// (bytes from the oldest unacknowledged one) and the receive buffer (bytes
// from the oldest unread one, with out-of-order data written ahead of the
// tail). Views come as up to two spans, for the wrap.
#pragma once

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace marlevo::tcpip {

struct Spans {
  std::span<const std::uint8_t> a;
  std::span<const std::uint8_t> b;
  std::size_t size() const { return a.size() + b.size(); }
};
struct MutableSpans {
  std::span<std::uint8_t> a;
  std::span<std::uint8_t> b;
  std::size_t size() const { return a.size() + b.size(); }
};

class ByteRing {
 public:
  ByteRing() = default;
  // Capacity rounds up to a power of two.
  explicit ByteRing(std::size_t capacity) { reset(capacity); }

  void reset(std::size_t capacity) {
    cap_ = std::bit_ceil(std::max<std::size_t>(capacity, 16));
    buf_ = std::make_unique_for_overwrite<std::uint8_t[]>(cap_);
    head_ = size_ = 0;
  }
  // Moves the bytes held to storage of a larger capacity (a power of two
  // at least `capacity`), starting it at the head. Room beyond the tail is
  // not carried over, and every span handed out before is void.
  void grow(std::size_t capacity) {
    std::size_t cap = std::bit_ceil(capacity);
    if (cap <= cap_) return;
    auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(cap);
    Spans held = readable();
    std::memcpy(buf.get(), held.a.data(), held.a.size());
    if (!held.b.empty()) std::memcpy(buf.get() + held.a.size(), held.b.data(), held.b.size());
    buf_ = std::move(buf);
    cap_ = cap;
    head_ = 0;
  }
  // Drops the storage.
  void release() {
    buf_.reset();
    cap_ = head_ = size_ = 0;
  }
  bool allocated() const { return buf_ != nullptr; }

  std::size_t capacity() const { return cap_; }
  std::size_t size() const { return size_; }
  std::size_t free() const { return cap_ - size_; }
  bool empty() const { return size_ == 0; }

  // Bytes [offset, offset + len) counted from the head.
  Spans peek(std::size_t offset, std::size_t len) const {
    assert(offset + len <= size_);
    std::size_t start = (head_ + offset) & (cap_ - 1);
    std::size_t first = std::min(len, cap_ - start);
    return {{buf_.get() + start, first}, {buf_.get(), len - first}};
  }
  Spans readable() const { return peek(0, size_); }
  void consume(std::size_t n) {
    assert(n <= size_);
    head_ = (head_ + n) & (cap_ - 1);
    size_ -= n;
  }

  // Free space after the tail, for filling before commit().
  MutableSpans room() {
    std::size_t tail = (head_ + size_) & (cap_ - 1);
    std::size_t n = cap_ - size_;
    std::size_t first = std::min(n, cap_ - tail);
    return {{buf_.get() + tail, first}, {buf_.get(), n - first}};
  }
  void commit(std::size_t n) {
    assert(n <= free());
    size_ += n;
  }
  std::size_t append(std::span<const std::uint8_t> data) {
    std::size_t n = std::min(data.size(), free());
    writeAt(0, data.first(n));
    size_ += n;
    return n;
  }
  // Writes `data` at `offset` bytes past the tail without committing it;
  // offset + data.size() must fit in free().
  void writeAt(std::size_t offset, std::span<const std::uint8_t> data) {
    assert(offset + data.size() <= free());
    std::size_t start = (head_ + size_ + offset) & (cap_ - 1);
    std::size_t first = std::min(data.size(), cap_ - start);
    std::memcpy(buf_.get() + start, data.data(), first);
    if (first < data.size()) std::memcpy(buf_.get(), data.data() + first, data.size() - first);
  }

 private:
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t cap_ = 0;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace marlevo::tcpip
