// Arbitrary datagrams through the check that decides whether a new sender
// may open a UDP association; the answer must match the definition of a
// QUIC v1 or v2 Initial spelled out bit by bit here.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "entry/entry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> d(data, size);
  bool got = marlevo::entry::startsQUIC(d);
  bool want = false;
  if (size >= 1200 && (d[0] & 0x80) && (d[0] & 0x40)) {
    bool v1 = d[1] == 0x00 && d[2] == 0x00 && d[3] == 0x00 && d[4] == 0x01;
    bool v2 = d[1] == 0x6B && d[2] == 0x33 && d[3] == 0x43 && d[4] == 0xCF;
    bool typeBit4 = d[0] & 0x10, typeBit5 = d[0] & 0x20;
    want = (v1 && !typeBit5 && !typeBit4) || (v2 && !typeBit5 && typeBit4);
  }
  if (got != want) std::abort();
  return 0;
}
