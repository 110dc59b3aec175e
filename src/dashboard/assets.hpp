// The dashboard's pages, style sheets and script, compiled into the program.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace marlevo::dashboard {

// The bytes of "login.html", "login.css", "dashboard.html", "dashboard.css"
// or "dashboard.js", valid for the life of the process; any other name
// fails like opening a missing file.
Result<std::string_view> asset(std::string_view name);

// The login page with `message` (none when empty), HTML-escaped, in the
// place the template marks.
Result<std::string> renderLogin(std::string_view message);

// Text made safe for HTML element content and attribute values.
std::string htmlEscape(std::string_view text);

}  // namespace marlevo::dashboard
