// A spare buffer per thread, so that letting a buffer go while idle costs a
// busy connection nothing. A connection that has read all there was gives
// its buffer back before it waits and takes one again when bytes arrive;
// on a loop that serves a busy connection, that is the same buffer every
// time, and the allocator (whose free of a large block consolidates and
// trims its heap) is not asked at all. Each loop keeps at most one spare of
// each kind, so idle connections still hold nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace marlevo {

// Fixed-size blocks; Tag tells the users apart (one spare each).
template <class Tag>
class SpareBlock {
 public:
  static std::unique_ptr<std::uint8_t[]> take(std::size_t size) {
    Slot& s = slot();
    if (s.block && s.size == size) return std::move(s.block);
    return std::make_unique_for_overwrite<std::uint8_t[]>(size);
  }
  static void give(std::unique_ptr<std::uint8_t[]> block, std::size_t size) {
    if (!block) return;
    Slot& s = slot();
    if (!s.block || s.size < size) {
      s.block = std::move(block);
      s.size = size;
    }
  }

 private:
  struct Slot {
    std::unique_ptr<std::uint8_t[]> block;
    std::size_t size = 0;
  };
  static Slot& slot() {
    static thread_local Slot s;
    return s;
  }
};

// Byte vectors: give() keeps the larger of the spare and `v` (emptied) and
// leaves `v` without storage; take() gives `v` the spare when it has room
// for `need` and `v` has not.
class SpareVector {
 public:
  static void give(std::vector<std::uint8_t>& v) {
    v.clear();
    std::vector<std::uint8_t>& s = spare();
    if (v.capacity() > s.capacity()) std::swap(v, s);
    std::vector<std::uint8_t>().swap(v);
  }
  static void take(std::vector<std::uint8_t>& v, std::size_t need) {
    std::vector<std::uint8_t>& s = spare();
    if (v.empty() && v.capacity() < need && s.capacity() >= need) std::swap(v, s);
  }

 private:
  static std::vector<std::uint8_t>& spare() {
    static thread_local std::vector<std::uint8_t> s;
    return s;
  }
};

}  // namespace marlevo
