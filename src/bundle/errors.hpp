// The four answers of the bundle reader. They name only the part of the
// input that was refused, never any of its content.
#pragma once

#include "core/error.hpp"

namespace marlevo::bundle::errs {

const Error& profile();  // "profile"
const Error& trust();    // "trust"
const Error& dial();     // "dial"
const Error& dns();      // "dns"

}  // namespace marlevo::bundle::errs
