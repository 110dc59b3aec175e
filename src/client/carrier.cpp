#include "client/carrier.hpp"

#include "client/errors.hpp"
#include "tunnel/client.hpp"

namespace marlevo::client {

namespace {

constexpr std::string_view kTraceLabel = "EXPORTER-Marlevo-Diagnostics-v1";
constexpr std::size_t kTraceBytes = 12;

asio::awaitable<Result<SessionPtr>> dialHTTP2(Context ctx, const CarrierRequest& request) {
  http::DialFunc dial;
  if (request.dial) {
    dial = [d = request.dial](Context c, std::string host, std::string port) {
      return d(std::move(c), "tcp", joinHostPort(host, port));
    };
  }
  tunnel::ConnectionObserver observe;
  if (request.onTLS) {
    observe = [f = request.onTLS](const http::ConnectionInfo& c) {
      if (c.tls) f(*c.tls, c.exportKeyingMaterial);
    };
  }
  tunnel::AddressLease lease;
  auto stream = co_await tunnel::DialWithLease(std::move(ctx), request.origin, request.token, request.roots,
                                               std::move(dial), request.echConfigList, std::move(observe),
                                               request.lease ? &lease : nullptr);
  if (!stream) co_return fail(stream.error());
  if (request.lease) *request.lease = Lease{lease.Address, lease.Gateway};
  co_return tunnel::asEndpoint<netdev::Endpoint, netdev::Packet>(std::move(*stream));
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
