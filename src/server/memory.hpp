// Giving freed memory back to the system. glibc's allocator keeps the pages
// of freed blocks inside its heaps: after a wave of connections the exit's
// resident size stays near the peak even though nothing holds the memory.
// The trimmer samples the allocator's free total on a quiet timer and, once
// it has grown by kTrimStep since its low point (a wave has ended), returns
// the free pages with malloc_trim. The check is cheap; a trim costs a walk
// over the heaps, so it runs at most once per period and only after a
// change worth it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "core/context.hpp"

namespace marlevo::server {

inline constexpr std::chrono::seconds kTrimPeriod{2};
inline constexpr std::size_t kTrimStep = 1024 * 1024;

// The decision, apart from the allocator: fed one sample of the free total
// per period, it says when to trim.
class TrimPolicy {
 public:
  bool shouldTrim(std::size_t freeBytes) {
    if (freeBytes < low_) low_ = freeBytes;
    if (freeBytes - low_ < kTrimStep) return false;
    low_ = freeBytes;
    return true;
  }

 private:
  std::size_t low_ = SIZE_MAX;
};

// Runs until ctx ends; never fails.
asio::awaitable<Status> returnFreedMemory(Context ctx);

// glibc also keeps up to seven freed small chunks per size in a cache of each
// thread. To the allocator those chunks are in use, so after a wave the
// caches of the long-lived loop threads pin pages all over their heaps that
// no trim can give back (measured: about a quarter of what a wave of 2,000
// connections left behind). The cache is set only by GLIBC_TUNABLES, read when a process
// starts; so the exit, before anything else, starts itself once more with
// one chunk per size, which gave the memory back at the same throughput
// (none at all cost processor time per packet). An operator's own cache
// setting is kept, and if the exec fails the exit runs on as it is.
void restartWithSmallThreadCache(char** argv);

}  // namespace marlevo::server
