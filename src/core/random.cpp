#include "core/random.hpp"

#include <openssl/rand.h>

namespace marlevo {

Status randomBytes(std::span<std::uint8_t> out) {
  if (out.empty()) return {};
  if (RAND_bytes(out.data(), out.size()) != 1) return fail("random source failed");
  return {};
}

Result<Bytes> randomBytes(std::size_t n) {
  Bytes out(n);
  if (auto s = randomBytes(std::span<std::uint8_t>(out)); !s) return fail(s.error());
  return out;
}

std::uint64_t randomBelow(std::uint64_t bound) {
  if (bound <= 1) return 0;
  // Values below 2^64 mod bound would make the low residues more likely:
  // draw again when one comes up.
  const std::uint64_t threshold = (0 - bound) % bound;
  for (;;) {
    std::uint64_t x;
    // BoringSSL's RAND_bytes aborts the process rather than fail.
    RAND_bytes(reinterpret_cast<std::uint8_t*>(&x), sizeof x);
    if (x >= threshold) return x % bound;
  }
}

}  // namespace marlevo
