// The strict checks of the bundle reader: an object of known, unrepeated
// keys; PEM text that is certificates and nothing else; a framed
// ECHConfigList. They answer only yes or no (or "profile"): the reader
// names the part that failed, never the input.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace marlevo::bundle {

// Present members by key, as raw JSON text.
using Members = std::map<std::string, std::string_view, std::less<>>;

// `data` must be non-empty, valid UTF-8, exactly one JSON object and then
// only white space; every key one of `allowed`, none repeated. A member whose
// value is null counts as absent. Any failure is errs::profile().
Result<Members> checkedObject(std::string_view data, std::span<const std::string_view> allowed);

// After trimming white space: one or more PEM blocks separated only by white
// space, each "CERTIFICATE" without headers, with exactly one begin marker,
// and holding one X.509 certificate.
bool validPEM(std::string_view text);

// At least 6 bytes; a 16-bit length of the rest; then configurations of a
// 16-bit version, a 16-bit length and that many bytes, none an empty one of
// version 0xfe0d, at least one not empty.
bool framedECHConfigs(std::span<const std::uint8_t> list);

}  // namespace marlevo::bundle
