#include "server/connectip.hpp"

#include "tunnel/protocol_version.hpp"

namespace marlevo::server {

Result<std::shared_ptr<quic::UdpSocket>> bindUDP(asio::any_io_executor executor,
                                                 const asio::ip::tcp::endpoint& listener) {
  auto a = listener.address();
  AddrPort at(a.is_v4() ? IPAddr::v4(a.to_v4().to_bytes()) : IPAddr::v6(a.to_v6().to_bytes()), listener.port());
  auto sock = quic::UdpSocket::open(std::move(executor), at);
  if (!sock) return fail(wrapPrefix("listen udp " + at.toString(), sock.error()));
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
      tunnel::Refusal refusal = tunnel::refusalFor(admitted.error());
      report(refusal.reason);
      out.status = refusal.status ? refusal.status : 404;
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
