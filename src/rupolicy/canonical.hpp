// The one form in which the policy stores and compares DNS names: ASCII,
// lower case, labels joined by single dots, no trailing dot, internationalised
// labels as "xn--" A-labels.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace marlevo::rupolicy {

// The longest canonical name, in bytes.
inline constexpr std::size_t kMaxName = 253;

// The canonical form of `name`, or the empty string when it is not a valid
// name. The alternative full stops (U+3002, U+FF0E, U+FF61) count as dots, one
// trailing dot is dropped, letters are lowered by Unicode rules, and a label
// with non-ASCII characters goes through IDNA lookup processing (UTS #46,
// non-transitional, with the STD3, hyphen, joiner and bidi rules). Every label
// must then be 1 to 63 bytes of a-z, 0-9, "-" and "_", and the whole name at
// most 253 bytes.
std::string canonical(std::string_view name);

// The same into `out`, returning the length written (0 when the name is
// invalid). An ASCII name is handled without allocating.
std::size_t canonicalInto(std::string_view name, std::span<char, kMaxName> out);

}  // namespace marlevo::rupolicy
