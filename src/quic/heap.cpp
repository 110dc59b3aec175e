#include "quic/heap.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace marlevo::quic {

Heap::Heap() {
  mem_.user_data = this;
  mem_.malloc = [](std::size_t size, void* self) { return static_cast<Heap*>(self)->allocate(size); };
  mem_.free = [](void* p, void* self) { static_cast<Heap*>(self)->release(p); };
  mem_.calloc = [](std::size_t n, std::size_t size, void* self) -> void* {
    if (size != 0 && n > std::numeric_limits<std::size_t>::max() / size) return nullptr;
    void* p = static_cast<Heap*>(self)->allocate(n * size);
    if (p) std::memset(p, 0, n * size);
    return p;
  };
  mem_.realloc = [](void* p, std::size_t size, void* self) { return static_cast<Heap*>(self)->resize(p, size); };
}

Heap::~Heap() {
  while (head_) {
    Header* h = head_;
    head_ = h->next;
    std::free(h);
  }
}

void* Heap::allocate(std::size_t size) {
  if (size > std::numeric_limits<std::size_t>::max() - sizeof(Header)) return nullptr;
  auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + size));
  if (!h) return nullptr;
  link(h);
  return h + 1;
}

void Heap::release(void* p) {
  if (!p) return;
  Header* h = static_cast<Header*>(p) - 1;
  unlink(h);
  std::free(h);
}

void* Heap::resize(void* p, std::size_t size) {
  if (!p) return allocate(size);
  if (size > std::numeric_limits<std::size_t>::max() - sizeof(Header)) return nullptr;
  Header* h = static_cast<Header*>(p) - 1;
  unlink(h);
  auto* moved = static_cast<Header*>(std::realloc(h, sizeof(Header) + size));
  if (!moved) {
    link(h);  // realloc left the old block as it was
    return nullptr;
  }
  link(moved);
  return moved + 1;
}

void Heap::link(Header* h) {
  h->prev = nullptr;
  h->next = head_;
  if (head_) head_->prev = h;
  head_ = h;
  ++blocks_;
}

void Heap::unlink(Header* h) {
  if (h->prev) h->prev->next = h->next;
  else head_ = h->next;
  if (h->next) h->next->prev = h->prev;
  --blocks_;
}

}  // namespace marlevo::quic
