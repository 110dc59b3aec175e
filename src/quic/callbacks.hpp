// The ngtcp2 callback table of a connection: each callback finds its
// Connection in the user pointer and hands the event to the TLS bridge, the
// key installation, the host's routing table or the application. Internal
// to src/quic.
#pragma once

#include <ngtcp2/ngtcp2.h>

namespace marlevo::quic::detail {

// The callbacks of a server or a client connection.
ngtcp2_callbacks connectionCallbacks(bool server);

}  // namespace marlevo::quic::detail
