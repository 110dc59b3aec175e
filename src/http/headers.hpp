// Header fields of a request or response: an ordered list of name/value
// pairs in which a name may repeat. Names compare without regard to case;
// HTTP/2 and HTTP/3 carry them in lower case, HTTP/1.1 as the sender wrote
// them, and this type keeps whatever it was given.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marlevo::http {

struct Field {
  std::string name;
  std::string value;
};

// True when a and b are equal ignoring ASCII case.
bool equalFold(std::string_view a, std::string_view b);

class Headers {
 public:
  Headers() = default;

  // Appends one value; earlier values of the name stay.
  void add(std::string_view name, std::string_view value);
  // Replaces every value of the name with this one.
  void set(std::string_view name, std::string_view value);
  void remove(std::string_view name);

  // The first value of the name, if any.
  std::optional<std::string_view> get(std::string_view name) const;
  // The first value, or "" when absent (the usual lookup).
  std::string_view value(std::string_view name) const;
  // Every value of the name, in order.
  std::vector<std::string_view> values(std::string_view name) const;
  std::size_t count(std::string_view name) const;
  bool has(std::string_view name) const { return count(name) > 0; }

  const std::vector<Field>& fields() const { return fields_; }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  void clear() { fields_.clear(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace marlevo::http
