// The candidate list comes from a subscription front end: any bytes must
// parse or fail with "invalid candidate list", and every candidate's rules
// must answer without crashing. An Allowed candidate's options never carry
// a token.
#include <cstdint>
#include <string_view>

#include "autoselect/candidate.hpp"
#include "autoselect/eligible.hpp"
#include "autoselect/errors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace marlevo::autoselect;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)Eligible(input, input);
  auto candidates = parseCandidates(input);
  if (!candidates) {
    if (candidates.error() != errs::invalidCandidateList()) __builtin_trap();
    return 0;
  }
  IDCounts counts(*candidates);
  for (const Candidate& c : *candidates) {
    (void)counts.unique(c.id);
    (void)Eligible(c.id, c.name);
    auto options = c.Options();
    if (options && (!options->token.empty() || !Allowed(c.id, c.name, *options))) __builtin_trap();
  }
  return 0;
}
