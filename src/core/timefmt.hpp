// Times and durations in the text forms of files, flags and messages.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace marlevo {

using SystemTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

// RFC 3339 in UTC with the shortest fraction (0 to 9 digits) that keeps the
// value exact: "2026-01-02T03:04:05Z", "2026-01-02T03:04:05.5Z".
std::string formatRFC3339(SystemTime t);
// Accepts RFC 3339 with "Z" or a numeric offset and up to nine fraction
// digits; the result is the same instant.
Result<SystemTime> parseRFC3339(std::string_view text);

// Go-style duration text: "90s", "1h", "720h", "1.5h", "300ms", "1h30m";
// units ns, us (or µs), ms, s, m, h; an optional sign.
Result<Duration> parseDuration(std::string_view text);
// Go's canonical form: "1h0m0s", "1m30s", "1.5s", "300ms", "0s".
std::string formatDuration(Duration d);

}  // namespace marlevo
