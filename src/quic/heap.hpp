// The allocator one QUIC connection hands to ngtcp2. It keeps a list of
// what it gave out, so that whatever ngtcp2 still holds once the connection
// is deleted goes with it: ngtcp2 0.12 can lose a retransmitted STREAM frame
// whose vector count shrank below its pool's threshold (the frame goes back
// to the pool's free list it never came from; fixed upstream in 1.6), about
// a hundred bytes each time a connection sees that loss.
#pragma once

#include <cstddef>

#include <ngtcp2/ngtcp2.h>

namespace marlevo::quic {

class Heap {
 public:
  Heap();
  ~Heap();
  Heap(const Heap&) = delete;
  Heap& operator=(const Heap&) = delete;

  ngtcp2_mem* mem() { return &mem_; }
  // Blocks given out and not yet freed.
  std::size_t blocks() const { return blocks_; }

 private:
  // Keeps the caller's block aligned as malloc's would be.
  struct alignas(alignof(std::max_align_t)) Header {
    Header* prev;
    Header* next;
  };

  void* allocate(std::size_t size);
  void release(void* p);
  void* resize(void* p, std::size_t size);
  void link(Header* h);
  void unlink(Header* h);

  ngtcp2_mem mem_;
  Header* head_ = nullptr;
  std::size_t blocks_ = 0;
};

}  // namespace marlevo::quic
