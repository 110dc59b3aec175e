#include "client/connect.hpp"

#include <memory>

#include "client/dial.hpp"
#include "client/errors.hpp"
#include "client/leased_session.hpp"
#include "netdev/gateway.hpp"
#include "profile/profile.hpp"

namespace marlevo::client {

namespace {

using Time = std::chrono::steady_clock::time_point;

Error rejected(std::string_view detail) { return wrap(errs::policyRejected(), detail); }

bool usesECH(const Options& o) { return o.requireECH || o.echConfigList.has_value(); }

}  // namespace

asio::awaitable<Result<SessionPtr>> Connect(Context ctx, Options options) {
  return connectWith(std::move(ctx), std::move(options), defaultCarriers(), systemClock());
}

asio::awaitable<Result<SessionPtr>> connectWith(Context ctx, Options o, const Carriers& carriers, Clock& clock) {
  const Time start = clock.monotonic();

  auto transport = profile::NormalizeTransport(o.transport);
  if (!transport) co_return fail(join(errs::policyRejected(), transport.error()));

  carrier::AddressLease lease;
  if (o.dynamicAddress) {
    if (o.assigned.size() != 1 || !o.assigned[0].is4() || !o.assigned[0].isGlobalUnicast()) {
      co_return fail(rejected("v2 requires one local IPv4 address"));
    }
  }

  if (usesECH(o) && (!o.echConfigList || o.echConfigList->empty() || o.dialAddress.empty())) {
    co_return fail(rejected("ECH requires a config list and a literal dial address"));
  }

  const bool connectIP = profile::UsesConnectIP(*transport);
  if (connectIP) {
    if (o.dialAddress.empty() || o.assigned.empty()) {
      co_return fail(rejected("HTTP/3 requires dial_address and assigned addresses"));
    }
    bool tcpControls = o.dialer.has_value() || bool(o.dialContext);
    bool udpControls = bool(o.listenPacket);
    if ((tcpControls && !udpControls) || (*transport == profile::kTransportH3H2 && udpControls && !tcpControls)) {
      co_return fail(rejected("provide socket controls for every enabled transport"));
    }
  }

  std::optional<tls::Roots> roots;
  if (o.trustPEM) {
    auto r = tls::Roots::fromPem(*o.trustPEM);
    if (!r || r->size() == 0) co_return fail(rejected("empty or invalid exit trust store"));
    roots = std::move(*r);
  }

  DialFunc dial = o.dialContext ? o.dialContext : tcpDialer(o.dialer.value_or(Dialer{}));

  if (!o.dialAddress.empty()) {
    auto target = AddrPort::parse(o.dialAddress);
    if (!target || target->port() == 0 || target->addr().isUnspecified() || target->addr().isMulticast()) {
      co_return fail(rejected("dial_address requires a unicast IP:port"));
    }
    dial = fixedAddress(std::move(dial), *target);
  }

  // The carriers report their TLS state after the handshake; the identifier
  // goes with every later event of that attempt.
  auto trace = std::make_shared<std::string>();
  CarrierRequest request{
      .origin = o.origin,
      .token = o.token,
      .roots = std::move(roots),
      .echConfigList = o.echConfigList.value_or(Bytes{}),
      .onTLS = {},
      .lease = o.dynamicAddress ? &lease : nullptr,
      .dial = std::move(dial),
      .dialAddress = o.dialAddress,
      .assigned = o.assigned,
      .listenPacket = o.listenPacket,
  };
  if (o.onCarrier) {
    request.onTLS = [trace](const tls::ConnectionState& state, const Exporter& exporter) {
      *trace = diag::TraceID(&state, exporter);
    };
  }
  Time begin = start;
  auto report = [&](std::string_view carrier, std::string_view event, const Error& err) {
    if (o.onCarrier) o.onCarrier(carrier, event, *trace, clock.monotonic() - begin, err);
  };

  SessionPtr session;
  std::string_view used;
  if (connectIP) {
    begin = clock.monotonic();
    trace->clear();
    report("h3", kCarrierBegin, {});
    auto s = co_await carriers.h3(ctx, request);
    if (s && *s) {
      session = std::move(*s);
      used = "h3";
    } else {
      Error err = s ? Error::make("CONNECT-IP carrier returned no session") : s.error();
      report("h3", kCarrierFailed, err);
      if (ctx.done()) co_return fail(ctx.err());
      if (*transport != profile::kTransportH3H2 || !is(err, errs::udpUnavailable())) co_return fail(err);
      report("h3", kCarrierFallback, err);
    }
  }
  if (!session) {
    begin = clock.monotonic();
    trace->clear();
    report("h2", kCarrierBegin, {});
    auto s = co_await carriers.h2(ctx, request);
    if (!s || !*s) {
      Error err = s ? Error::make("HTTP/2 carrier returned no session") : s.error();
      report("h2", kCarrierFailed, err);
      co_return fail(err);
    }
    session = std::move(*s);
    used = "h2";
  }

  if (o.dynamicAddress) {
    const IPAddr& local = o.assigned[0];
    session = std::make_shared<leasedSession>(std::move(session), packet::IPv4Endpoints{local, netdev::LocalGateway(local)},
                                              packet::IPv4Endpoints{lease.address, lease.gateway});
    if (o.onLease) o.onLease(lease.address);
  }
  report(used, kCarrierAdmitted, {});
  if (o.onConnect) o.onConnect(used, clock.monotonic() - start);
  co_return session;
}

Result<Options> updateCredentials(const Options& current, const Options& next) {
  auto curTransport = profile::NormalizeTransport(current.transport);
  auto nextTransport = profile::NormalizeTransport(next.transport);
  bool same = curTransport && nextTransport && *curTransport == *nextTransport &&
              current.dynamicAddress == next.dynamicAddress && current.origin == next.origin &&
              current.dialAddress == next.dialAddress && usesECH(current) == usesECH(next) &&
              current.trustPEM.has_value() == next.trustPEM.has_value() && current.assigned == next.assigned;
  if (!same) return fail(rejected("route, addresses or trust policy changed; restart required"));
  Options out = next;
  out.dialer = current.dialer;
  out.dialContext = current.dialContext;
  out.listenPacket = current.listenPacket;
  out.onLease = current.onLease;
  out.onConnect = current.onConnect;
  out.onCarrier = current.onCarrier;
  return out;
}

}  // namespace marlevo::client
