#include <gtest/gtest.h>

#include <vector>

#include "entry/entry.hpp"

namespace marlevo::entry {
namespace {

// A long-header packet: first byte, version, padded to `size`.
std::vector<std::uint8_t> longHeader(std::uint8_t first, std::uint32_t version, std::size_t size) {
  std::vector<std::uint8_t> d(size, 0);
  if (size > 0) d[0] = first;
  for (std::size_t i = 0; i < 4 && 1 + i < size; ++i) d[1 + i] = std::uint8_t(version >> (24 - 8 * i));
  return d;
}

TEST(StartsQUIC, OnlyInitialsOfVersionOneAndTwoOfFullSize) {
  struct Case {
    const char* name;
    std::uint8_t first;
    std::uint32_t version;
    std::size_t size;
    bool opens;
  };
  const Case cases[] = {
      {"v1 Initial, 1200 bytes", 0xC0, 0x00000001, 1200, true},
      {"v1 Initial, 1199 bytes", 0xC0, 0x00000001, 1199, false},
      {"v1 Initial, the largest datagram", 0xC3, 0x00000001, 65535, true},
      {"v1 Initial with packet number bits", 0xCF, 0x00000001, 1350, true},
      {"v1 0-RTT (type 1)", 0xD0, 0x00000001, 1200, false},
      {"v1 Handshake (type 2)", 0xE0, 0x00000001, 1200, false},
      {"v1 Retry (type 3)", 0xF0, 0x00000001, 1200, false},
      {"v2 Initial (type 1)", 0xD0, 0x6B3343CF, 1200, true},
      {"v2 type 0 (0-RTT in v2)", 0xC0, 0x6B3343CF, 1200, false},
      {"v2 Handshake (type 3)", 0xF0, 0x6B3343CF, 1200, false},
      {"v2 Initial, 1199 bytes", 0xD0, 0x6B3343CF, 1199, false},
      {"version negotiation", 0xC0, 0x00000000, 1200, false},
      {"draft version", 0xC0, 0xFF00001D, 1200, false},
      {"fixed bit clear", 0x80, 0x00000001, 1200, false},
      {"short header", 0x40, 0x00000001, 1200, false},
      {"empty", 0xC0, 0x00000001, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(startsQUIC(longHeader(c.first, c.version, c.size)), c.opens);
  }
}

}  // namespace
}  // namespace marlevo::entry
