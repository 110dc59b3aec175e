// The Internet checksum (RFC 1071) over any number of byte runs, in one pass
// of 64-bit loads. Runs may have odd lengths: a run that starts at an odd
// offset of the checksummed whole has its sum byte-swapped before it is added.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace marlevo::tcpip {

class Checksum {
 public:
  // Adds bytes as they appear in the packet.
  void add(const std::uint8_t* p, std::size_t n) {
    std::uint64_t s = sumRun(p, n);
    if (odd_) s = swap16(fold(s));
    add64(s);
    odd_ ^= (n & 1) != 0;
  }
  void add(std::span<const std::uint8_t> b) { add(b.data(), b.size()); }
  // Copies n bytes to dst and adds them, in one pass over the data.
  void copyAndAdd(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
    std::uint64_t s = copyRun(dst, src, n);
    if (odd_) s = swap16(fold(s));
    add64(s);
    odd_ ^= (n & 1) != 0;
  }
  // Adds a 16-bit word given as a number (network order on the wire).
  // Only valid at an even offset.
  void add16(std::uint16_t v) { add64(toNative(v)); }
  void add32(std::uint32_t v) {
    add16(std::uint16_t(v >> 16));
    add16(std::uint16_t(v));
  }

  // The value to store in a checksum field (as a number; written big-endian).
  std::uint16_t value() const { return std::uint16_t(~fromNative(fold(sum_))); }
  // True when the bytes added, checksum field included, verify.
  bool verifies() const { return fromNative(fold(sum_)) == 0xffff; }

 private:
  static std::uint64_t swap16(std::uint64_t v) { return ((v & 0xff) << 8) | ((v >> 8) & 0xff); }
  static std::uint16_t toNative(std::uint16_t v) {
    if constexpr (std::endian::native == std::endian::little) return std::uint16_t((v >> 8) | (v << 8));
    return v;
  }
  static std::uint16_t fromNative(std::uint16_t v) { return toNative(v); }
  static std::uint16_t fold(std::uint64_t s) {
    s = (s & 0xffffffff) + (s >> 32);
    s = (s & 0xffffffff) + (s >> 32);
    s = (s & 0xffff) + (s >> 16);
    s = (s & 0xffff) + (s >> 16);
    s = (s & 0xffff) + (s >> 16);
    return std::uint16_t(s);
  }
  void add64(std::uint64_t v) {
    sum_ += v;
    sum_ += sum_ < v;
  }
  // The native-order one's-complement sum of a run, unfolded: 32-bit words
  // added into four 64-bit accumulators, which cannot overflow for any
  // packet and leave no carry chain between additions (the compiler
  // vectorises the loop); folding restores the end-around carries.
  static std::uint64_t sumRun(const std::uint8_t* p, std::size_t n) {
    std::uint64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
    while (n >= 16) {
      std::uint32_t w[4];
      std::memcpy(w, p, 16);
      a0 += w[0];
      a1 += w[1];
      a2 += w[2];
      a3 += w[3];
      p += 16;
      n -= 16;
    }
    std::uint64_t s = a0 + a1 + a2 + a3;
    while (n >= 4) {
      std::uint32_t w;
      std::memcpy(&w, p, 4);
      s += w;
      p += 4;
      n -= 4;
    }
    if (n >= 2) {
      std::uint16_t w;
      std::memcpy(&w, p, 2);
      s += w;
      p += 2;
      n -= 2;
    }
    if (n == 1) {
      // The last byte is the high-order byte of a word padded with zero.
      if constexpr (std::endian::native == std::endian::little) s += p[0];
      else s += std::uint64_t(p[0]) << 8;
    }
    return s;
  }

  static std::uint64_t copyRun(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
    std::uint64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
    std::size_t done = 0;
    while (n - done >= 16) {
      std::uint32_t w[4];
      std::memcpy(w, src + done, 16);
      std::memcpy(dst + done, w, 16);
      a0 += w[0];
      a1 += w[1];
      a2 += w[2];
      a3 += w[3];
      done += 16;
    }
    std::memcpy(dst + done, src + done, n - done);
    return a0 + a1 + a2 + a3 + sumRun(src + done, n - done);
  }

  std::uint64_t sum_ = 0;
  bool odd_ = false;
};

}  // namespace marlevo::tcpip
