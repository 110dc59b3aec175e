// Conntrack dump datagrams straight from the kernel socket: any bytes must
// give a clean verdict, and a verdict of success only for a dump whose
// addresses all lie in the pool.
#include <cstdint>
#include <cstdlib>

#include "access/conntrack.hpp"

using namespace marlevo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Prefix pool = *Prefix::parse("10.77.0.0/16");
  access::AddressSet out;
  auto step = access::decodeConntrackDatagram({{data, size}, 0, false}, pool, out);
  for (const IPAddr& a : out) {
    if (!pool.contains(a)) std::abort();
  }
  if (!step && step.error() != access::errs::incompleteSnapshot()) std::abort();
  return 0;
}
