// Packet buffers for the data path. A Packet owns one pooled block that holds
// one whole IP packet; it moves from the reader that filled it to the writer
// that sends it and goes back to the pool when dropped, so a busy path reuses
// the same few blocks instead of allocating per packet.
//
// Blocks come in power-of-two size classes from 2 KiB to 64 KiB (enough for
// MTU + 1 at the largest MTU). Each thread keeps a small cache per class and
// trades half of it with a shared list under a lock when it runs dry or
// overflows, so the common case takes no lock. Blocks beyond the retention
// limits are freed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace marlevo::carrier {

class Packet {
 public:
  // The largest block the pool hands out.
  static constexpr std::size_t kMaxCapacity = 65536;

  Packet() = default;
  Packet(Packet&& o) noexcept : block_(std::exchange(o.block_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  Packet& operator=(Packet&& o) noexcept {
    if (this != &o) {
      release();
      block_ = std::exchange(o.block_, nullptr);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  Packet(const Packet&) = delete;
  Packet& operator=(const Packet&) = delete;
  ~Packet() { release(); }

  // An empty packet with room for `capacity` bytes (at most kMaxCapacity;
  // larger requests get an unpooled block). size() starts at 0.
  static Packet allocate(std::size_t capacity);
  // A packet holding a copy of `bytes`.
  static Packet copyOf(std::span<const std::uint8_t> bytes);

  std::uint8_t* data() noexcept;
  const std::uint8_t* data() const noexcept;
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::size_t capacity() const noexcept;
  // Sets the length of the packet; n must not exceed capacity().
  void resize(std::size_t n) noexcept;

  // The whole buffer, for filling it before resize().
  std::span<std::uint8_t> room() noexcept { return {data(), capacity()}; }
  std::span<std::uint8_t> bytes() noexcept { return {data(), size_}; }
  std::span<const std::uint8_t> bytes() const noexcept { return {data(), size_}; }
  operator std::span<const std::uint8_t>() const noexcept { return bytes(); }

  // True when this packet holds a block (a default or moved-from one does not).
  explicit operator bool() const noexcept { return block_ != nullptr; }

  // A pooled block; opaque outside the pool.
  struct Block;

 private:
  void release() noexcept;
  Block* block_ = nullptr;
  std::size_t size_ = 0;
};

// Counters of the pool, for tests and benchmarks.
struct PoolStats {
  std::uint64_t fresh = 0;  // blocks allocated from the system
  std::uint64_t freed = 0;  // blocks returned to the system
};
PoolStats poolStats();

}  // namespace marlevo::carrier
