#include "carrier/packet.hpp"

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define MARLEVO_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define MARLEVO_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define MARLEVO_POISON(p, n) ((void)(p), (void)(n))
#define MARLEVO_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace marlevo::carrier {

namespace {

constexpr std::size_t kMinShift = 11;  // 2 KiB: one block for MTU 1280..2047
constexpr std::size_t kClasses = 6;    // 2, 4, 8, 16, 32, 64 KiB
constexpr std::uint32_t kUnpooled = kClasses;
constexpr std::size_t kAlign = 64;
// Per class: blocks one thread keeps for itself, and blocks kept for all.
constexpr std::array<std::size_t, kClasses> kThreadCache{32, 32, 32, 16, 8, 8};
constexpr std::size_t kSharedBytes = 16u << 20;

constexpr std::size_t classSize(std::size_t cls) { return std::size_t(1) << (kMinShift + cls); }

}  // namespace

// The header of a block; the packet bytes start kAlign bytes after it.
struct Packet::Block {
  std::uint32_t cls;
  std::uint32_t capacity;

  std::uint8_t* bytes() { return reinterpret_cast<std::uint8_t*>(this) + kAlign; }
};

namespace {

constexpr std::size_t kHeader = kAlign;

std::atomic<std::uint64_t> freshCount{0};
std::atomic<std::uint64_t> freedCount{0};

struct SharedList {
  std::mutex mu;
  std::vector<Packet::Block*> blocks;
};

// Leaked on purpose: packets may be released by thread-exit and static
// destructors that run after any ordinary static would be gone.
SharedList* sharedLists() {
  static SharedList* lists = new SharedList[kClasses];
  return lists;
}

Packet::Block* freshBlock(std::uint32_t cls, std::size_t capacity) {
  void* mem = ::operator new(kHeader + capacity, std::align_val_t(kAlign));
  auto* b = static_cast<Packet::Block*>(mem);
  b->cls = cls;
  b->capacity = std::uint32_t(capacity);
  freshCount.fetch_add(1, std::memory_order_relaxed);
  return b;
}

void freeBlock(Packet::Block* b) {
  MARLEVO_UNPOISON(b->bytes(), b->capacity);
  ::operator delete(static_cast<void*>(b), std::align_val_t(kAlign));
  freedCount.fetch_add(1, std::memory_order_relaxed);
}

struct ThreadCache {
  std::array<std::array<Packet::Block*, 32>, kClasses> slots{};
  std::array<std::size_t, kClasses> count{};

  ~ThreadCache() {
    for (std::size_t cls = 0; cls < kClasses; ++cls) {
      giveBack(cls, count[cls]);
    }
  }

  // Moves the top n cached blocks to the shared list (freeing what exceeds it).
  void giveBack(std::size_t cls, std::size_t n) {
    SharedList& list = sharedLists()[cls];
    std::size_t limit = kSharedBytes / classSize(cls);
    std::lock_guard lock(list.mu);
    while (n > 0) {
      Packet::Block* b = slots[cls][--count[cls]];
      --n;
      if (list.blocks.size() < limit) list.blocks.push_back(b);
      else freeBlock(b);
    }
  }

  // Refills up to half the cache from the shared list.
  void takeShared(std::size_t cls) {
    SharedList& list = sharedLists()[cls];
    std::lock_guard lock(list.mu);
    std::size_t want = kThreadCache[cls] / 2;
    while (want > 0 && !list.blocks.empty()) {
      slots[cls][count[cls]++] = list.blocks.back();
      list.blocks.pop_back();
      --want;
    }
  }
};

// Set once this thread's cache is destroyed; later releases on the thread go
// straight to the shared list.
thread_local bool cacheGone = false;

struct OwnedCache : ThreadCache {
  ~OwnedCache() { cacheGone = true; }
};

ThreadCache& threadCache() {
  thread_local OwnedCache cache;
  return cache;
}

void releaseShared(Packet::Block* b) {
  SharedList& list = sharedLists()[b->cls];
  std::lock_guard lock(list.mu);
  if (list.blocks.size() < kSharedBytes / classSize(b->cls)) list.blocks.push_back(b);
  else freeBlock(b);
}

std::size_t classOf(std::size_t capacity) {
  std::size_t cls = 0;
  while (cls < kClasses && classSize(cls) < capacity) ++cls;
  return cls;
}

}  // namespace

Packet Packet::allocate(std::size_t capacity) {
  Packet p;
  std::size_t cls = classOf(capacity);
  if (cls == kClasses) {
    p.block_ = freshBlock(kUnpooled, capacity);
    return p;
  }
  ThreadCache& cache = threadCache();
  if (cache.count[cls] == 0) cache.takeShared(cls);
  if (cache.count[cls] > 0) {
    p.block_ = cache.slots[cls][--cache.count[cls]];
    MARLEVO_UNPOISON(p.block_->bytes(), p.block_->capacity);
  } else {
    p.block_ = freshBlock(std::uint32_t(cls), classSize(cls));
  }
  return p;
}

Packet Packet::copyOf(std::span<const std::uint8_t> bytes) {
  Packet p = allocate(bytes.size());
  if (!bytes.empty()) std::memcpy(p.data(), bytes.data(), bytes.size());
  p.size_ = bytes.size();
  return p;
}

std::uint8_t* Packet::data() noexcept { return block_ ? block_->bytes() : nullptr; }
const std::uint8_t* Packet::data() const noexcept { return block_ ? block_->bytes() : nullptr; }
std::size_t Packet::capacity() const noexcept { return block_ ? block_->capacity : 0; }

void Packet::resize(std::size_t n) noexcept {
  if (n > capacity()) n = capacity();
  size_ = n;
}

void Packet::release() noexcept {
  if (!block_) return;
  Block* b = std::exchange(block_, nullptr);
  size_ = 0;
  if (b->cls == kUnpooled) {
    freeBlock(b);
    return;
  }
  std::size_t cls = b->cls;
  MARLEVO_POISON(b->bytes(), b->capacity);
  if (cacheGone) {
    releaseShared(b);
    return;
  }
  ThreadCache& cache = threadCache();
  if (cache.count[cls] == kThreadCache[cls]) cache.giveBack(cls, kThreadCache[cls] / 2);
  cache.slots[cls][cache.count[cls]++] = b;
}

PoolStats poolStats() {
  return {freshCount.load(std::memory_order_relaxed), freedCount.load(std::memory_order_relaxed)};
}

}  // namespace marlevo::carrier
