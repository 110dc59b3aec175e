#include "server/memory.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace marlevo::server {
namespace {

constexpr std::size_t S = kTrimStep;
constexpr std::size_t MiB = 1024 * 1024;

// The trimmer's samples of the allocator's free total, one a period, and
// whether each one trims: only a rise of kTrimStep above the lowest free
// total since the last trim does, so a quiet exit is not trimmed again and
// again, and the next wave that ends is.
TEST(TrimPolicy, TrimsOnceAfterEachWave) {
  struct Case {
    std::string name;
    std::vector<std::size_t> free;
    std::vector<bool> trims;
  };
  const std::vector<Case> cases = {
      {"quiet", {MiB, MiB, MiB + S / 2, MiB}, {false, false, false, false}},
      {"a wave ends", {MiB, MiB, 40 * S, 40 * S, 40 * S}, {false, false, true, false, false}},
      {"the next wave reuses the free blocks and ends",
       {MiB, 40 * S, 2 * MiB, 40 * S, 40 * S + S / 2},
       {false, true, false, true, false}},
      {"growth below the step adds up", {MiB, MiB + S / 2, MiB + S, MiB + S + S / 2}, {false, false, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrimPolicy policy;
    for (std::size_t i = 0; i < c.free.size(); ++i) EXPECT_EQ(policy.shouldTrim(c.free[i]), c.trims[i]) << "sample " << i;
  }
}

}  // namespace
}  // namespace marlevo::server
