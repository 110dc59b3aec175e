// A ring of bytes for stream buffers on the data path. Two ways to fill it:
//   - push() takes what fits into the capacity the ring was built with, and
//     bytes never move once written, so their pieces() may be handed out
//     while they wait (QUIC keeps pointers to unacknowledged stream data);
//   - append() takes everything and grows by doubling when it must (moving
//     the bytes, so nobody may hold pieces of such a ring). Its storage is
//     kept, and the sender's flow control bounds how far it grows.
// Storage is allocated on the first write and grows with what the ring
// holds, up to the capacity: a stream that carries a few hundred bytes
// costs a few KiB, not its whole window. push() grows it only while no
// pieces() are out (an empty ring, or one whose pieces were never taken),
// so that pointers handed out stay valid. Neither allocates once the ring
// has reached the size its traffic needs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace marlevo {

class ByteRing {
 public:
  // The first storage append() gives a ring built without capacity.
  static constexpr std::size_t kFirstGrowth = 4096;
  // The first storage push() takes, when the capacity is larger.
  static constexpr std::size_t kFirstStorage = 4096;

  explicit ByteRing(std::size_t capacity = 0) : limit_(capacity) {}

  std::size_t capacity() const { return std::max(limit_, buf_.size()); }
  // Bytes of storage allocated now.
  std::size_t storage() const { return buf_.size(); }
  std::size_t size() const { return size_; }
  std::size_t room() const { return capacity() - size_; }
  bool empty() const { return size_ == 0; }

  // Appends up to room() bytes; returns how many it took.
  std::size_t push(std::span<const std::uint8_t> data) {
    std::size_t n = std::min(data.size(), room());
    if (n == 0) return 0;  // an empty span may have no data at all
    if (n > buf_.size() - size_) {
      if (!pinned_) resize(storageFor(size_ + n));
      n = std::min(n, buf_.size() - size_);
      if (n == 0) return 0;
    }
    write(data.data(), n);
    return n;
  }
  // Appends all of `data`, growing the storage when it is too small.
  void append(std::span<const std::uint8_t> data) {
    if (data.empty()) return;
    if (data.size() > buf_.size() - size_) grow(size_ + data.size());
    write(data.data(), data.size());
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
    if (size_ == 0) {
      head_ = 0;
      pinned_ = false;
    }
  }
  void clear() {
    head_ = 0;
    size_ = 0;
    pinned_ = false;
  }

  // The bytes from `offset` to the end as at most two contiguous pieces.
  // Once taken, push() leaves the storage where it is until the ring empties.
  std::size_t pieces(std::size_t offset, std::span<const std::uint8_t> out[2]) const {
    if (offset >= size_) return 0;
    pinned_ = true;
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

  // Writes n <= room() bytes at the back.
  void write(const std::uint8_t* data, std::size_t n) {
    std::size_t tail = (head_ + size_) % cap();
    std::size_t first = std::min(n, buf_.size() - tail);
    std::memcpy(buf_.data() + tail, data, first);
    std::memcpy(buf_.data(), data + first, n - first);
    size_ += n;
  }

  // push()'s storage for `need` bytes: doubling from what there is, within
  // the capacity (need <= limit_).
  std::size_t storageFor(std::size_t need) const {
    std::size_t c = std::max(buf_.size(), std::min(limit_, kFirstStorage));
    while (c < need) c *= 2;
    return std::max(std::min(c, limit_), need);
  }

  void grow(std::size_t need) {
    std::size_t c = std::max(buf_.size(), kFirstGrowth);
    while (c < need) c *= 2;
    resize(c);
  }

  // Moves the bytes into new storage of c >= size_ bytes.
  void resize(std::size_t c) {
    std::vector<std::uint8_t> next(c);
    std::span<const std::uint8_t> p[2];
    const bool pinned = pinned_;
    std::size_t count = pieces(0, p);
    pinned_ = pinned;
    std::size_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
      std::memcpy(next.data() + at, p[i].data(), p[i].size());
      at += p[i].size();
    }
    buf_.swap(next);
    head_ = 0;
  }

  std::size_t limit_;
  std::vector<std::uint8_t> buf_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  mutable bool pinned_ = false;
};

}  // namespace marlevo
