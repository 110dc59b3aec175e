// The process frame: signals, dispatch, final error and exit status.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "core/context.hpp"

namespace marlevo::cli {

struct IO {
  std::FILE* in = stdin;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// The usage text: twelve lines, no final line feed.
const std::string& usageText();

// Dispatches the first argument to its sub-command; `args` excludes the
// program name. Returns the sub-command's error unchanged.
Status run(const Context& ctx, const std::vector<std::string>& args, const IO& io = {});

// The exit status for the result of run() under `ctx`, printing the final
// error line when one is due.
int exitStatus(const Context& ctx, const Status& result, const IO& io = {});

int main(int argc, char** argv);

}  // namespace marlevo::cli
