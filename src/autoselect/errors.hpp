// The two errors the selection commands end with. A probe's own error is
// never shown: it only makes its candidate lose.
#pragma once

#include "core/error.hpp"

namespace marlevo::autoselect::errs {

const Error& invalidCandidateList();  // "invalid candidate list"
const Error& noServer();              // "no automatic server available"

}  // namespace marlevo::autoselect::errs
