#include "cli/flags.hpp"

#include <algorithm>
#include <charconv>

#include "core/encoding.hpp"

namespace marlevo::cli {

namespace errs {
const Error& helpRequested() {
  static const Error e = Error::make("flag: help requested");
  return e;
}
}  // namespace errs

namespace {

Result<std::int64_t> parseInt(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  }
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  if (digits.empty() || ec != std::errc{} || p != digits.data() + digits.size()) return fail("parse error");
  if (negative ? v > std::uint64_t(INT64_MAX) + 1 : v > std::uint64_t(INT64_MAX)) return fail("value out of range");
  return negative ? std::int64_t(0 - v) : std::int64_t(v);
}

Result<bool> parseBool(std::string_view s) {
  static constexpr std::string_view truths[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view falses[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (auto t : truths)
    if (s == t) return true;
  for (auto f : falses)
    if (s == f) return false;
  return fail("parse error");
}

}  // namespace

FlagSet::FlagSet(std::string name, std::FILE* out) : name_(std::move(name)), out_(out) {}

std::string& FlagSet::stringFlag(std::string name, std::string def, std::string help) {
  Flag f{std::move(name), std::move(help), Kind::String, def.empty() ? "" : quote(def), {}, {}, {}, {}, false};
  f.s = std::make_unique<std::string>(std::move(def));
  flags_.push_back(std::move(f));
  return *flags_.back().s;
}

bool& FlagSet::boolFlag(std::string name, bool def, std::string help) {
  Flag f{std::move(name), std::move(help), Kind::Bool, def ? "true" : "", {}, {}, {}, {}, false};
  f.b = std::make_unique<bool>(def);
  flags_.push_back(std::move(f));
  return *flags_.back().b;
}

std::int64_t& FlagSet::intFlag(std::string name, std::int64_t def, std::string help) {
  Flag f{std::move(name), std::move(help), Kind::Int, def ? std::to_string(def) : "", {}, {}, {}, {}, false};
  f.i = std::make_unique<std::int64_t>(def);
  flags_.push_back(std::move(f));
  return *flags_.back().i;
}

Duration& FlagSet::durationFlag(std::string name, Duration def, std::string help) {
  Flag f{std::move(name), std::move(help), Kind::Duration, def.count() ? formatDuration(def) : "", {}, {}, {}, {}, false};
  f.d = std::make_unique<Duration>(def);
  flags_.push_back(std::move(f));
  return *flags_.back().d;
}

FlagSet::Flag* FlagSet::find(std::string_view name) {
  for (auto& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  for (const auto& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

bool FlagSet::given(std::string_view name) const {
  const Flag* f = find(name);
  return f && f->given;
}

Status FlagSet::set(Flag& f, std::string_view value) {
  switch (f.kind) {
    case Kind::String: *f.s = std::string(value); break;
    case Kind::Bool: {
      auto b = parseBool(value);
      if (!b) return fail("invalid boolean value " + quote(value) + " for -" + f.name + ": parse error");
      *f.b = *b;
      break;
    }
    case Kind::Int: {
      auto i = parseInt(value);
      if (!i) return fail("invalid value " + quote(value) + " for flag -" + f.name + ": " + i.error().text());
      *f.i = *i;
      break;
    }
    case Kind::Duration: {
      auto d = parseDuration(value);
      if (!d) return fail("invalid value " + quote(value) + " for flag -" + f.name + ": parse error");
      *f.d = *d;
      break;
    }
  }
  f.given = true;
  return {};
}

Status FlagSet::failParse(Error e) {
  std::string text = e.text() + "\n" + usage();
  std::fwrite(text.data(), 1, text.size(), out_);
  return fail(std::move(e));
}

Status FlagSet::parse(const std::vector<std::string>& args) {
  std::size_t i = 0;
  while (i < args.size()) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    std::size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {  // "--" ends the flags
      ++i;
      break;
    }
    std::string_view body = a.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') return failParse(Error::make("bad flag syntax: " + std::string(a)));
    ++i;
    std::string_view name = body, value;
    bool hasValue = false;
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    Flag* f = find(name);
    if (!f) {
      if (name == "h" || name == "help") {
        std::string text = usage();
        std::fwrite(text.data(), 1, text.size(), out_);
        return fail(errs::helpRequested());
      }
      return failParse(Error::make("flag provided but not defined: -" + std::string(name)));
    }
    if (f->kind == Kind::Bool) {
      if (auto s = set(*f, hasValue ? value : "true"); !s) return failParse(s.error());
      continue;
    }
    if (!hasValue) {
      if (i >= args.size()) return failParse(Error::make("flag needs an argument: -" + std::string(name)));
      value = args[i++];
    }
    if (auto s = set(*f, value); !s) return failParse(s.error());
  }
  rest_.assign(args.begin() + std::ptrdiff_t(i), args.end());
  return {};
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    out += "  -" + f->name;
    switch (f->kind) {
      case Kind::String: out += " string"; break;
      case Kind::Int: out += " int"; break;
      case Kind::Duration: out += " duration"; break;
      case Kind::Bool: break;
    }
    out += "\n    \t" + f->help;
    if (!f->defText.empty()) out += " (default " + f->defText + ")";
    out += "\n";
  }
  return out;
}

}  // namespace marlevo::cli
