#include "quic/buffer_ring.hpp"

#include <string>

#include <gtest/gtest.h>

namespace marlevo::quic {
namespace {

std::span<const std::uint8_t> text(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string front(BufferRing& r) { return std::string(r.front().begin(), r.front().end()); }

// Slots are made as the queue deepens, also while it has wrapped around:
// the order stays first in, first out and the capacity still bounds it.
TEST(BufferRing, GrowsInOrderUpToCapacity) {
  BufferRing ring(4);
  ASSERT_TRUE(ring.push(text("a")));
  ASSERT_TRUE(ring.push(text("b")));
  ring.pop();
  ASSERT_TRUE(ring.push(text("c")));  // the freed slot is reused: head is now at 1
  ASSERT_TRUE(ring.push(text("d")));  // a slot is made behind the wrapped queue
  ASSERT_TRUE(ring.push(text("e")));
  EXPECT_TRUE(ring.full());
  EXPECT_FALSE(ring.push(text("f")));
  Bytes out;
  for (const char* want : {"b", "c", "d", "e"}) {
    ASSERT_FALSE(ring.empty());
    EXPECT_EQ(front(ring), want);
    ring.pop(&out);
    EXPECT_EQ(std::string(out.begin(), out.end()), want);
  }
  EXPECT_TRUE(ring.empty());
}

}  // namespace
}  // namespace marlevo::quic
