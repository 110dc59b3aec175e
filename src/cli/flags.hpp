// Single-dash flags in the ordinary convention: "-name value", "-name=value",
// "--name", bare booleans, durations like 90s or 720h. Parsing stops at the
// first non-flag argument or after "--"; the rest are positional.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/timefmt.hpp"

namespace marlevo::cli {

namespace errs {
// Returned for "-h" or "-help" when no such flag is defined, after the flag
// list has been printed.
const Error& helpRequested();  // "flag: help requested"
}  // namespace errs

class FlagSet {
 public:
  // `out` receives parse errors and the flag list (standard error).
  explicit FlagSet(std::string name, std::FILE* out = stderr);

  std::string& stringFlag(std::string name, std::string def, std::string help);
  bool& boolFlag(std::string name, bool def, std::string help);
  std::int64_t& intFlag(std::string name, std::int64_t def, std::string help);
  Duration& durationFlag(std::string name, Duration def, std::string help);

  // Parses flags; on error prints it and the flag list to `out`.
  Status parse(const std::vector<std::string>& args);
  const std::vector<std::string>& args() const { return rest_; }
  // True when the flag was given on the command line.
  bool given(std::string_view name) const;

  // "Usage of NAME:" and one entry per flag, sorted by name.
  std::string usage() const;

 private:
  enum class Kind { String, Bool, Int, Duration };
  struct Flag {
    std::string name;
    std::string help;
    Kind kind;
    std::string defText;  // printed "(default ...)", empty for a zero default
    std::unique_ptr<std::string> s;
    std::unique_ptr<bool> b;
    std::unique_ptr<std::int64_t> i;
    std::unique_ptr<Duration> d;
    bool given = false;
  };
  Flag* find(std::string_view name);
  const Flag* find(std::string_view name) const;
  Status set(Flag& f, std::string_view value);
  Status failParse(Error e);

  std::string name_;
  std::FILE* out_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace marlevo::cli
