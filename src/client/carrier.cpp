#include "client/carrier.hpp"

#include "client/errors.hpp"
#include "masque/client.hpp"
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
  co_return co_await tunnel::DialWithLease(std::move(ctx), request.origin, request.token, request.roots,
                                           std::move(dial), request.echConfigList, std::move(observe), request.lease);
}

// The caller's socket control, as the QUIC layer's socket.
asio::awaitable<Result<std::shared_ptr<quic::UdpSocket>>> listenWith(ListenPacketFunc listen, Context ctx,
                                                                     std::string network, std::string local) {
  auto sock = co_await listen(std::move(ctx), std::move(network), std::move(local));
  if (!sock) co_return fail(sock.error());
  co_return quic::UdpSocket::adopt(std::move(*sock));
}

asio::awaitable<Result<SessionPtr>> dialConnectIP(Context ctx, const CarrierRequest& request) {
  masque::DialRequest rq;
  rq.origin = request.origin;
  rq.token = request.token;
  rq.dialAddress = request.dialAddress;
  rq.tls.roots = request.roots;
  rq.tls.echConfigList = request.echConfigList;
  rq.addresses = request.assigned;
  rq.lease = request.lease;
  if (request.listenPacket) {
    rq.socketFactory = [listen = request.listenPacket](Context c, std::string network, std::string local) {
      return listenWith(listen, std::move(c), std::move(network), std::move(local));
    };
  }
  if (request.onTLS) {
    rq.onState = [f = request.onTLS](const tls::ConnectionState& state, const Exporter& exporter) { f(state, exporter); };
  }
  co_return co_await masque::Dial(std::move(ctx), std::move(rq));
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
