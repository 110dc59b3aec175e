#include "quic/library_memory.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace marlevo::quic {

namespace detail {

namespace {

// Every block starts with its size; the low bit marks a mapped one. 16
// bytes keep the caller's pointer aligned as malloc's.
constexpr std::size_t kHeader = 16;
constexpr std::size_t kMapped = 1;

std::size_t& header(void* p) { return *reinterpret_cast<std::size_t*>(static_cast<char*>(p) - kHeader); }

void* make(std::size_t size, bool zero) {
  if (size > SIZE_MAX - kHeader - 4096) return nullptr;
  std::size_t total = size + kHeader;
  char* base;
  std::size_t tag;
  if (size >= kPageBlock) {
    void* m = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    base = static_cast<char*>(m);
    tag = kMapped;
  } else {
    base = static_cast<char*>(zero ? std::calloc(1, total) : std::malloc(total));
    if (!base) return nullptr;
    tag = 0;
  }
  *reinterpret_cast<std::size_t*>(base) = (size << 1) | tag;
  return base + kHeader;
}

}  // namespace

void* allocate(std::size_t size) { return make(size, false); }

void* allocateZeroed(std::size_t count, std::size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  return make(count * size, true);
}

void release(void* p) {
  if (!p) return;
  std::size_t h = header(p);
  char* base = static_cast<char*>(p) - kHeader;
  if (h & kMapped) ::munmap(base, (h >> 1) + kHeader);
  else std::free(base);
}

void* reallocate(void* p, std::size_t size) {
  if (!p) return allocate(size);
  if (size == 0) {
    release(p);
    return nullptr;
  }
  std::size_t old = header(p) >> 1;
  void* q = allocate(size);
  if (!q) return nullptr;
  std::memcpy(q, p, old < size ? old : size);
  release(p);
  return q;
}

}  // namespace detail

namespace {

void* libMalloc(std::size_t size, void*) { return detail::allocate(size); }
void libFree(void* p, void*) { detail::release(p); }
void* libCalloc(std::size_t n, std::size_t size, void*) { return detail::allocateZeroed(n, size); }
void* libRealloc(void* p, std::size_t size, void*) { return detail::reallocate(p, size); }

}  // namespace

const ngtcp2_mem* ngtcp2Memory() {
  static const ngtcp2_mem mem{nullptr, libMalloc, libFree, libCalloc, libRealloc};
  return &mem;
}

const nghttp3_mem* nghttp3Memory() {
  static const nghttp3_mem mem{nullptr, libMalloc, libFree, libCalloc, libRealloc};
  return &mem;
}

}  // namespace marlevo::quic
