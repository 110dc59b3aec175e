// Profiles are operator input, but also arrive through staging and bundles:
// any bytes must decode or fail cleanly, and what decodes must re-encode to a
// text that decodes to the same encoding.
#include <cstdint>
#include <string_view>

#include "profile/profile.hpp"

namespace {

template <class P>
void roundTrip(std::string_view data) {
  P decoded;
  if (!marlevo::profile::decodeProfile(data, decoded)) return;
  std::string text = marlevo::profile::writeProfile(decoded);
  P again;
  if (!marlevo::profile::decodeProfile(text, again)) __builtin_trap();
  if (marlevo::profile::writeProfile(again) != text) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  roundTrip<marlevo::profile::Client>(input);
  roundTrip<marlevo::profile::Server>(input);
  return 0;
}
