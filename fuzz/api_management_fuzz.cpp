// Arbitrary bodies as a management request: a token comes only out of one
// object with exactly one non-empty string member "token".
#include <cstdint>
#include <string_view>

#include "api/management.hpp"
#include "tls/crypto.hpp"

using namespace marlevo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto token = api::managementRequestToken(in)) {
    if (token->empty() || in.find("token") == std::string_view::npos) __builtin_trap();
  }
  api::ManagementDigest digest = tls::sha256(in);
  (void)api::validManagementBearer(in, digest);
  return 0;
}
