// The members of a JSON object and the elements of a JSON array as the text
// they were written in, so that a nested value can be judged by itself: a
// parsed value no longer shows a key written twice.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace marlevo::bundle {

struct RawMember {
  std::string key;         // unescaped
  std::string_view value;  // the value's text, a view into the input
};

// `text` must be exactly one JSON object, with nothing but white space
// around it; the members come in document order, repeats included.
Result<std::vector<RawMember>> rawMembers(std::string_view text);

// The same for exactly one JSON array.
Result<std::vector<std::string_view>> rawElements(std::string_view text);

}  // namespace marlevo::bundle
