// Bundles come from issuance and from whoever hands a launcher a file: any
// bytes must be read or refused with one of the four answers, a request that
// Prepare returns must pass ParseLaunch, and the raw member scanner must
// agree with the JSON parser on what an object holds.
#include <cstdint>
#include <string_view>

#include "bundle/errors.hpp"
#include "bundle/prepare.hpp"
#include "bundle/raw.hpp"
#include "core/json.hpp"

namespace {

using namespace marlevo;

bool oneOfTheFour(const Error& e) {
  return e == bundle::errs::profile() || e == bundle::errs::trust() || e == bundle::errs::dial() ||
         e == bundle::errs::dns();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first line, when there is one, is a DNS override.
  std::string_view dns;
  if (auto nl = input.find('\n'); nl != std::string_view::npos && nl < 64) {
    dns = input.substr(0, nl);
    input.remove_prefix(nl + 1);
  }
  for (std::string_view override : {std::string_view(), dns}) {
    auto rq = bundle::Prepare(input, {}, {}, override);
    if (!rq) {
      if (!oneOfTheFour(rq.error())) __builtin_trap();
      continue;
    }
    if (!bundle::ParseLaunch(bundle::writeLaunch(*rq))) __builtin_trap();
  }
  (void)bundle::ParseProbe(input);

  if (auto members = bundle::rawMembers(input)) {
    auto parsed = json::parse(input);
    if (!parsed || !parsed->is_object()) __builtin_trap();
    for (const auto& m : *members) {
      auto value = json::parse(m.value);
      if (!value || !parsed->as_object().contains(m.key)) __builtin_trap();
    }
  }
  if (auto elements = bundle::rawElements(input)) {
    auto parsed = json::parse(input);
    if (!parsed || !parsed->is_array() || parsed->as_array().size() != elements->size()) __builtin_trap();
    for (std::string_view e : *elements) {
      if (!json::parse(e)) __builtin_trap();
    }
  }
  return 0;
}
