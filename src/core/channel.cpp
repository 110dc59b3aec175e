#include "core/channel.hpp"

namespace marlevo::errs {
const Error& queueClosed() {
  static const Error e = Error::make("queue closed");
  return e;
}
}  // namespace marlevo::errs
