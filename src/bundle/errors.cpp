#include "bundle/errors.hpp"

namespace marlevo::bundle::errs {

#define MARLEVO_BUNDLE_ERROR(name)                   \
  const Error& name() {                              \
    static const Error e = Error::make(#name);       \
    return e;                                        \
  }
MARLEVO_BUNDLE_ERROR(profile)
MARLEVO_BUNDLE_ERROR(trust)
MARLEVO_BUNDLE_ERROR(dial)
MARLEVO_BUNDLE_ERROR(dns)
#undef MARLEVO_BUNDLE_ERROR

}  // namespace marlevo::bundle::errs
