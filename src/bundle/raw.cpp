#include "bundle/raw.hpp"

#include <boost/json/value.hpp>

#include "core/json.hpp"

namespace marlevo::bundle {

namespace {

// The scanner runs only over text the JSON parser has accepted whole, so it
// needs to find the ends of things, not to judge them.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  void take() { ++i_; }

  // One value from here; returns its text.
  std::string_view value() {
    std::size_t start = i_;
    char c = peek();
    if (c == '"') {
      string();
    } else if (c == '{' || c == '[') {
      nested();
    } else {
      while (i_ < s_.size() && !isDelimiter(s_[i_])) ++i_;
    }
    return s_.substr(start, i_ - start);
  }

 private:
  static bool isDelimiter(char c) {
    return c == ',' || c == ']' || c == '}' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
  }
  void string() {
    ++i_;  // opening quote
    while (i_ < s_.size() && s_[i_] != '"') i_ += s_[i_] == '\\' ? 2 : 1;
    ++i_;  // closing quote
  }
  void nested() {
    int depth = 0;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '"') {
        string();
        continue;
      }
      ++i_;
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return;
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

Result<std::vector<RawMember>> rawMembers(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return fail(v.error());
  if (!v->is_object()) return fail("json: not an object");
  std::vector<RawMember> out;
  out.reserve(v->as_object().size());
  Scanner s(text);
  s.space();
  s.take();  // {
  s.space();
  while (s.peek() == '"') {
    std::string_view keyText = s.value();
    auto key = json::parse(keyText);
    if (!key || !key->is_string()) return fail("json: bad member name");
    s.space();
    s.take();  // :
    s.space();
    std::string_view value = s.value();
    out.push_back({std::string(key->as_string()), value});
    s.space();
    if (s.peek() != ',') break;
    s.take();
    s.space();
  }
  return out;
}

Result<std::vector<std::string_view>> rawElements(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return fail(v.error());
  if (!v->is_array()) return fail("json: not an array");
  std::vector<std::string_view> out;
  out.reserve(v->as_array().size());
  Scanner s(text);
  s.space();
  s.take();  // [
  s.space();
  while (s.peek() != ']' && s.peek() != '\0') {
    out.push_back(s.value());
    s.space();
    if (s.peek() != ',') break;
    s.take();
    s.space();
  }
  return out;
}

}  // namespace marlevo::bundle
