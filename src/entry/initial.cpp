// Which datagram may open a UDP association: only the first packet a QUIC
// client sends, so that the relay cannot be used to aim arbitrary UDP at the
// exit. Versions 1 (RFC 9000) and 2 (RFC 9369) number the Initial packet
// type differently; clients pad Initials to at least 1200 bytes.
#include "entry/entry.hpp"

namespace marlevo::entry {

namespace {

constexpr std::size_t kMinInitial = 1200;
constexpr std::uint32_t kVersion1 = 0x00000001;
constexpr std::uint32_t kVersion2 = 0x6B3343CF;
constexpr unsigned kInitialTypeV1 = 0;
constexpr unsigned kInitialTypeV2 = 1;

}  // namespace

bool startsQUIC(std::span<const std::uint8_t> d) {
  // A long header with the fixed bit set: the two high bits.
  if (d.size() < kMinInitial || d[0] < 0xC0) return false;
  std::uint32_t version = std::uint32_t(d[1]) << 24 | std::uint32_t(d[2]) << 16 | std::uint32_t(d[3]) << 8 | d[4];
  unsigned type = (d[0] >> 4) & 0x03;
  return (version == kVersion1 && type == kInitialTypeV1) || (version == kVersion2 && type == kInitialTypeV2);
}

}  // namespace marlevo::entry
