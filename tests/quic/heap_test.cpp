#include "quic/heap.hpp"

#include <cstdint>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

namespace marlevo::quic {
namespace {

// Blocks the library never frees are freed with the heap; LeakSanitizer, on
// in the test builds, fails this test when they are not.
TEST(Heap, FreesWhatTheLibraryLeftBehind) {
  Heap heap;
  ngtcp2_mem* mem = heap.mem();
  void* kept = mem->malloc(112, mem->user_data);
  void* freed = mem->malloc(64, mem->user_data);
  auto* zeroed = static_cast<std::uint8_t*>(mem->calloc(4, 8, mem->user_data));
  ASSERT_TRUE(kept && freed && zeroed);
  EXPECT_EQ(heap.blocks(), 3u);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(zeroed[i], 0);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(kept) % alignof(std::max_align_t), 0u);

  mem->free(freed, mem->user_data);
  mem->free(nullptr, mem->user_data);
  EXPECT_EQ(heap.blocks(), 2u);

  std::memcpy(zeroed, "abcdefgh", 8);
  auto* grown = static_cast<std::uint8_t*>(mem->realloc(zeroed, 4096, mem->user_data));
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(std::memcmp(grown, "abcdefgh", 8), 0);
  EXPECT_EQ(heap.blocks(), 2u);
  void* fresh = mem->realloc(nullptr, 16, mem->user_data);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(heap.blocks(), 3u);
}

TEST(Heap, RefusesSizesThatOverflow) {
  Heap heap;
  ngtcp2_mem* mem = heap.mem();
  constexpr auto kMax = std::numeric_limits<std::size_t>::max();
  EXPECT_EQ(mem->malloc(kMax, mem->user_data), nullptr);
  EXPECT_EQ(mem->calloc(kMax / 2, 4, mem->user_data), nullptr);
  void* p = mem->malloc(8, mem->user_data);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(mem->realloc(p, kMax, mem->user_data), nullptr);
  EXPECT_EQ(heap.blocks(), 1u);  // the block is still held, as realloc's contract says
  mem->free(p, mem->user_data);
  EXPECT_EQ(heap.blocks(), 0u);
}

}  // namespace
}  // namespace marlevo::quic
