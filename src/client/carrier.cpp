#include "client/carrier.hpp"

#include "client/errors.hpp"

namespace marlevo::client {

namespace {

constexpr std::string_view kTraceLabel = "EXPORTER-Marlevo-Diagnostics-v1";
constexpr std::size_t kTraceBytes = 12;

asio::awaitable<Result<SessionPtr>> dialHTTP2(Context ctx, const CarrierRequest& request) {
  (void)ctx, (void)request;
  co_return fail("HTTP/2 carrier: not available yet");
}

asio::awaitable<Result<SessionPtr>> dialConnectIP(Context ctx, const CarrierRequest& request) {
  (void)ctx, (void)request;
  co_return fail(join(errs::policyRejected(), errs::connectIPUnavailable()));
}

}  // namespace

const Carriers& defaultCarriers() {
  static const Carriers carriers{dialHTTP2, dialConnectIP};
  return carriers;
}

std::string TraceID(const tls::ConnectionState& state, const Exporter& exporter) {
  if (!state.handshakeComplete || state.version != TLS1_3_VERSION || !exporter) return "";
  auto material = exporter(kTraceLabel, kTraceBytes);
  if (!material || material->size() != kTraceBytes) return "";
  return hexEncode(*material);
}

}  // namespace marlevo::client
