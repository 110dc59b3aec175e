// The parts of a dashboard request that come from the browser: the login
// form, the session cookie and the media type. Pure functions over header
// values and bodies, so that the fuzzer can drive them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace marlevo::dashboard {

using FormFields = std::vector<std::pair<std::string, std::string>>;

// An application/x-www-form-urlencoded body: "&"-separated name=value pairs,
// "+" for a blank and %XX escapes. An empty pair is skipped; a ";" or a bad
// escape anywhere refuses the whole form.
Result<FormFields> parseForm(std::string_view body);

// The values of every cookie called `name` in the given Cookie header
// values; a pair with a malformed name or value is skipped, and double
// quotes around a value are removed.
std::vector<std::string> cookieValues(const std::vector<std::string_view>& headers, std::string_view name);

}  // namespace marlevo::dashboard
