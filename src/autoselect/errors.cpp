#include "autoselect/errors.hpp"

namespace marlevo::autoselect::errs {

const Error& invalidCandidateList() {
  static const Error e = Error::make("invalid candidate list");
  return e;
}
const Error& noServer() {
  static const Error e = Error::make("no automatic server available");
  return e;
}

}  // namespace marlevo::autoselect::errs
