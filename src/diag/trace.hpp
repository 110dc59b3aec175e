// The trace identifier of a TLS 1.3 connection: 12 bytes of keying material
// that both ends export alike, so that a client and the exit can correlate a
// session without exchanging any identifier.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/encoding.hpp"
#include "tls/tls.hpp"

namespace marlevo::diag {

// The connection's keying-material exporter (empty context).
using Exporter = std::function<Result<Bytes>(std::string_view label, std::size_t length)>;

// 24 lower-case hex digits of "EXPORTER-Marlevo-Diagnostics-v1", or "" when
// the state is absent, its handshake incomplete, its version not TLS 1.3,
// or the export fails.
std::string TraceID(const tls::ConnectionState* state, const Exporter& exporter);

}  // namespace marlevo::diag
