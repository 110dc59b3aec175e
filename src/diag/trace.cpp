#include "diag/trace.hpp"

namespace marlevo::diag {

namespace {
constexpr std::string_view kTraceLabel = "EXPORTER-Marlevo-Diagnostics-v1";
constexpr std::size_t kTraceBytes = 12;
constexpr std::uint16_t kTLS13 = 0x0304;
}  // namespace

std::string TraceID(const tls::ConnectionState* state, const Exporter& exporter) {
  if (!state || !state->handshakeComplete || state->version != kTLS13 || !exporter) return "";
  auto material = exporter(kTraceLabel, kTraceBytes);
  if (!material || material->size() != kTraceBytes) return "";
  return hexEncode(*material);
}

}  // namespace marlevo::diag
