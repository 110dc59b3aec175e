// Counts every heap allocation of the process, so that a benchmark can report
// allocations per packet. Include it in exactly one file of each benchmark.
#pragma once

// The counting operator new below pairs with free(); g++ 12 cannot see that
// through inlined library code and warns about every delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace marlevo::bench {
inline std::atomic<std::uint64_t> allocations{0};
}  // namespace marlevo::bench

void* operator new(std::size_t n) {
  marlevo::bench::allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t a) {
  marlevo::bench::allocations.fetch_add(1, std::memory_order_relaxed);
  std::size_t align = std::size_t(a);
  if (void* p = std::aligned_alloc(align, (n + align - 1) / align * align)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
