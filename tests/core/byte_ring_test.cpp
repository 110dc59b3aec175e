#include "core/byte_ring.hpp"

#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace marlevo {
namespace {

// One step on a ring, checked against a deque that holds the same bytes.
struct Op {
  enum Kind { push, append, pop, drop } kind;
  std::size_t n;            // bytes offered, wanted or dropped
  std::size_t want;         // what push or pop returns
  std::size_t pieces = 0;   // then: pieces(0) (0: not checked)
  std::size_t capacity = 0; // then: capacity() (0: not checked)
};

struct Case {
  std::string name;
  std::size_t capacity;
  std::vector<Op> ops;
};

std::string contents(const ByteRing& r, std::size_t offset = 0) {
  std::span<const std::uint8_t> p[2];
  std::size_t n = r.pieces(offset, p);
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.append(reinterpret_cast<const char*>(p[i].data()), p[i].size());
  return out;
}

TEST(ByteRing, Operations) {
  // Sizes against the first growth: a and a again wrap within it, c more
  // makes the ring double.
  constexpr std::size_t kG = ByteRing::kFirstGrowth, kA = kG * 61 / 100, kB = kG * 55 / 100, kC = kG * 122 / 100;
  const std::vector<Case> cases = {
      {"push takes only the room",
       4,
       {{Op::push, 6, 4, 1}, {Op::push, 1, 0, 1}, {Op::pop, 3, 3, 1}, {Op::push, 5, 3, 2}}},
      {"wrap-around",
       8,
       {{Op::push, 6, 6, 1}, {Op::pop, 4, 4, 1}, {Op::push, 5, 5, 2}, {Op::pop, 7, 7}, {Op::push, 8, 8, 1}}},
      {"drop",
       8,
       {{Op::push, 7, 7}, {Op::drop, 5, 0, 1}, {Op::push, 4, 4, 2}, {Op::drop, 100, 0}, {Op::push, 8, 8, 1}}},
      {"pop beyond the size",
       8,
       {{Op::push, 3, 3}, {Op::pop, 10, 3}, {Op::pop, 1, 0}, {Op::push, 8, 8, 1}}},
      {"append grows and keeps the order",
       0,
       {{Op::append, kA, 0, 1, kG},
        {Op::pop, kB, kB},
        {Op::append, kA, 0, 2, kG},
        {Op::append, kC, 0, 1, 2 * kG},
        {Op::pop, 3 * kG, 2 * kA - kB + kC},
        {Op::append, 5, 0, 1, 2 * kG}}},
      {"append into a fixed ring grows only when full",
       8,
       {{Op::push, 6, 6}, {Op::pop, 5, 5}, {Op::append, 7, 0, 2, 8}, {Op::append, 1, 0, 1, ByteRing::kFirstGrowth}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteRing ring(c.capacity);
    std::deque<std::uint8_t> model;
    std::uint8_t next = 0;
    for (std::size_t i = 0; i < c.ops.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Op& op = c.ops[i];
      switch (op.kind) {
        case Op::push:
        case Op::append: {
          std::vector<std::uint8_t> data(op.n);
          for (auto& b : data) b = next++;
          if (op.kind == Op::push) {
            std::size_t took = ring.push(data);
            EXPECT_EQ(took, op.want);
            data.resize(took);
          } else {
            ring.append(data);
          }
          model.insert(model.end(), data.begin(), data.end());
          break;
        }
        case Op::pop: {
          std::vector<std::uint8_t> out(op.n);
          std::size_t got = ring.pop(out);
          ASSERT_EQ(got, op.want);
          for (std::size_t k = 0; k < got; ++k) {
            ASSERT_EQ(out[k], model.front());
            model.pop_front();
          }
          break;
        }
        case Op::drop:
          ring.drop(op.n);
          model.erase(model.begin(), model.begin() + std::min(op.n, model.size()));
          break;
      }
      ASSERT_EQ(ring.size(), model.size());
      EXPECT_EQ(ring.empty(), model.empty());
      EXPECT_EQ(contents(ring), std::string(model.begin(), model.end()));
      if (op.pieces) {
        std::span<const std::uint8_t> p[2];
        EXPECT_EQ(ring.pieces(0, p), op.pieces);
      }
      if (op.capacity) {
        EXPECT_EQ(ring.capacity(), op.capacity);
      }
      EXPECT_EQ(ring.room(), ring.capacity() - ring.size());
    }
  }
}

// QUIC hands out pointers into unacknowledged data: pushes and drops around
// them must leave them in place, and pieces from an offset start there.
TEST(ByteRing, PushedBytesStayInPlace) {
  ByteRing ring(8);
  const std::uint8_t a[] = {'a', 'b', 'c', 'd', 'e', 'f'};
  ASSERT_EQ(ring.push(a), 6u);
  ring.drop(4);  // "ef" at offsets 4 and 5
  std::span<const std::uint8_t> before[2];
  ASSERT_EQ(ring.pieces(1, before), 1u);
  const std::uint8_t b[] = {'g', 'h', 'i', 'j'};
  ASSERT_EQ(ring.push(b), 4u);  // wraps
  std::span<const std::uint8_t> after[2];
  ASSERT_EQ(ring.pieces(1, after), 2u);
  EXPECT_EQ(after[0].data(), before[0].data());
  EXPECT_EQ(contents(ring, 1), "fghij");
  EXPECT_EQ(contents(ring, 3), "hij");
  EXPECT_EQ(contents(ring, 6), "");
  ByteRing none;
  EXPECT_EQ(none.push(a), 0u);
  EXPECT_EQ(none.pieces(0, after), 0u);
}

// A ring is as large as its traffic, not its capacity: nothing before the
// first write, then storage doubling with what it holds; once pieces are
// out, push() fills the storage there is and grows only after it emptied.
TEST(ByteRing, StorageFollowsUse) {
  ByteRing ring(128 * 1024);
  EXPECT_EQ(ring.storage(), 0u);
  EXPECT_EQ(ring.room(), 128u * 1024);
  std::vector<std::uint8_t> data(20000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(i * 7);
  auto bytes = [&](std::size_t from, std::size_t n) {
    return std::string(reinterpret_cast<const char*>(data.data()) + from, n);
  };

  ASSERT_EQ(ring.push(std::span(data).first(100)), 100u);
  EXPECT_EQ(ring.storage(), ByteRing::kFirstStorage);
  // Without pieces out, the bytes may move: the ring grows and keeps them.
  ASSERT_EQ(ring.push(std::span(data).subspan(100, 5000)), 5000u);
  EXPECT_EQ(ring.storage(), 2 * ByteRing::kFirstStorage);
  EXPECT_EQ(contents(ring), bytes(0, 5100));

  std::span<const std::uint8_t> held[2];
  ASSERT_EQ(ring.pieces(0, held), 1u);
  const std::uint8_t* at = held[0].data();
  EXPECT_EQ(ring.push(std::span(data).subspan(5100, 10000)), 2 * ByteRing::kFirstStorage - 5100);
  EXPECT_EQ(ring.storage(), 2 * ByteRing::kFirstStorage);
  ASSERT_EQ(ring.pieces(0, held), 1u);
  EXPECT_EQ(held[0].data(), at);

  ring.drop(ring.size());
  ASSERT_EQ(ring.push(data), data.size());
  EXPECT_EQ(ring.storage(), 8 * ByteRing::kFirstStorage);
  EXPECT_EQ(contents(ring), bytes(0, data.size()));

  // append() into a ring whose storage is still smaller than its capacity.
  ByteRing lazy(64 * 1024);
  ASSERT_EQ(lazy.push(std::span(data).first(10)), 10u);
  lazy.append(std::span(data).subspan(10, 9000));
  EXPECT_EQ(contents(lazy), bytes(0, 9010));

  ByteRing small(100);
  ASSERT_EQ(small.push(data), 100u);
  EXPECT_EQ(small.storage(), 100u);
}

}  // namespace
}  // namespace marlevo
