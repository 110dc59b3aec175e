// The process's plain log: timestamped lines on standard error unless a role
// points it elsewhere (the server's diagnostics mode silences it).
#pragma once

#include <cstdio>
#include <string_view>

namespace marlevo::log {

// A destination for log lines; nullptr discards them.
using Sink = std::FILE*;

// Sets the destination and returns the previous one.
Sink setOutput(Sink sink);
Sink output();
// Writes "YYYY/MM/DD HH:MM:SS message\n" (local time) atomically.
void print(std::string_view message);

}  // namespace marlevo::log
