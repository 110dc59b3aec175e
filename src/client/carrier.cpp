#include "client/carrier.hpp"

#include "client/errors.hpp"
#include "tunnel/client.hpp"

namespace marlevo::client {

namespace {

constexpr std::string_view kTraceLabel = "EXPORTER-Marlevo-Diagnostics-v1";
constexpr std::size_t kTraceBytes = 12;

// The carrier's stream as a packet endpoint: each packet is read straight
// into a pooled buffer of its size.
class streamSession final : public Session {
 public:
  explicit streamSession(tunnel::StreamPtr stream) : stream_(std::move(stream)) {}

  asio::awaitable<Result<netdev::Packet>> ReadPacket() override {
    netdev::Packet p;
    tunnel::PacketRoom room = [&p](std::size_t length) {
      p = netdev::Packet::allocate(length);
      p.resize(length);
      return p.bytes();
    };
    auto st = co_await stream_->ReadPacketInto(std::move(room));
    if (!st) co_return fail(st.error());
    co_return p;
  }
  asio::awaitable<Status> WritePacket(std::span<const std::uint8_t> packet) override {
    return stream_->WritePacket(packet);
  }
  Status Close() override { return stream_->Close(); }

 private:
  tunnel::StreamPtr stream_;
};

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
  co_return SessionPtr(std::make_shared<streamSession>(std::move(*stream)));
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
