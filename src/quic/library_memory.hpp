// The allocator ngtcp2 and nghttp3 get. Both carve their objects out of
// blocks of tens of KiB per connection and touch little of each; from the
// heap such a block is resident at once (its pages were touched before)
// and stays so after it is freed. Here blocks of kPageBlock and more are
// mapped straight from the kernel: pages a library never touches cost
// nothing, and freeing one gives it back at once. Smaller requests go to
// malloc. Allocation happens when connections and streams are made, not
// per packet.
#pragma once

#include <cstddef>

#include <ngtcp2/ngtcp2.h>
#include <nghttp3/nghttp3.h>

namespace marlevo::quic {

inline constexpr std::size_t kPageBlock = 8 * 1024;

const ngtcp2_mem* ngtcp2Memory();
const nghttp3_mem* nghttp3Memory();

namespace detail {
void* allocate(std::size_t size);
void* allocateZeroed(std::size_t count, std::size_t size);
void* reallocate(void* p, std::size_t size);
void release(void* p);
}  // namespace detail

}  // namespace marlevo::quic
