#include "http/h2/driver.hpp"

namespace marlevo::http::h2::errs {

MARLEVO_SENTINEL(pingTimeout, "http2: ping timeout")
MARLEVO_SENTINEL(writeStall, "http2: write stalled")
MARLEVO_SENTINEL(idle, "http2: idle connection closed")
MARLEVO_SENTINEL(peerClosed, "http2: connection closed by peer")

}  // namespace marlevo::http::h2::errs
