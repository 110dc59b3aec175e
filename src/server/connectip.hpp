// The exit's CONNECT-IP pieces: the UDP socket beside the TCP listener, and
// the admission function the CONNECT-IP handler asks.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "masque/server.hpp"
#include "quic/udp.hpp"
#include "tunnel/admission.hpp"
#include "tunnel/server.hpp"

namespace marlevo::server {

// A UDP socket on exactly the TCP listener's bound address and port.
Result<std::shared_ptr<quic::UdpSocket>> bindUDP(asio::any_io_executor executor,
                                                 const asio::ip::tcp::endpoint& listener);

// Per request: the version header must match the exit's mode
// ("protocol_version", 404); then the registry decides, its refusals
// answered like the HTTP/2 carrier's (429, 503, 409 or 404 with their
// reasons). Admitted: the leased address, or the peer's static addresses
// from `addresses` (a copy taken now).
masque::AdmitFunc connectIPAdmission(std::shared_ptr<tunnel::Admitter> registry,
                                     std::map<std::string, std::vector<IPAddr>> addresses, tunnel::RejectFunc reject);

}  // namespace marlevo::server
