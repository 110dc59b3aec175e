#include "server/connectip.hpp"

#include "tunnel/protocol_version.hpp"

namespace marlevo::server {

namespace {

struct Refusal {
  std::string_view reason;
  int status;
};

Refusal refusalFor(const Error& err) {
  namespace te = tunnel::errs;
  namespace tr = tunnel::reasons;
  if (is(err, te::keySessionLimit())) return {tr::keySessionLimit, 429};
  if (is(err, te::addressStateUnavailable())) return {tr::addressStateUnavailable, 503};
  if (is(err, te::addressPoolExhausted())) return {tr::addressPoolFull, 503};
  if (is(err, te::peerBusy())) return {tr::peerBusy, 409};
  if (is(err, te::credentialExpired())) return {tr::credentialExpired, 404};
  return {tr::credentialsRejected, 404};
}

}  // namespace

Result<std::shared_ptr<quic::UdpSocket>> bindUDP(asio::any_io_executor executor,
                                                 const asio::ip::tcp::endpoint& listener) {
  auto ip = IPAddr::parse(listener.address().to_string());
  if (!ip) return fail(wrapPrefix("listen udp", ip.error()));
  auto sock = quic::UdpSocket::open(std::move(executor), AddrPort(*ip, listener.port()));
  if (!sock) return fail(wrapPrefix("listen udp " + AddrPort(*ip, listener.port()).toString(), sock.error()));
  return sock;
}

masque::AdmitFunc connectIPAdmission(std::shared_ptr<tunnel::Admitter> registry,
                                     std::map<std::string, std::vector<IPAddr>> addresses, tunnel::RejectFunc reject) {
  auto report = [reject](std::string_view reason) {
    if (reject) reject(reason);
  };
  return [registry, addresses = std::move(addresses), report](const http::Request& r) {
    masque::Admitted out;
    if (!tunnel::VersionMatches(r.headers, registry->Dynamic())) {
      report(tunnel::reasons::protocolVersion);
      return out;
    }
    std::vector<std::string> auth;
    for (auto v : r.headers.values("Authorization")) auth.emplace_back(v);
    auto admitted = registry->Admit(r.context, auth);
    if (!admitted) {
      Refusal refusal = refusalFor(admitted.error());
      report(refusal.reason);
      out.status = refusal.status;
      return out;
    }
    out.status = 200;
    out.session = admitted->session;
    out.peerID = admitted->peerID;
    out.release = admitted->release;
    if (auto a = tunnel::SessionAssignment(admitted->session)) {
      out.addresses = {a->address};
    } else if (auto it = addresses.find(admitted->peerID); it != addresses.end()) {
      out.addresses = it->second;
    }
    return out;
  };
}

}  // namespace marlevo::server
