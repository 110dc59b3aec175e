// The client end of CONNECT-IP: one QUIC connection per session, one
// extended CONNECT "connect-ip" request on it, and the exit's capsules that
// fix the session's addresses and routes.
//
// Opening, in order (each refusal wraps carrier::ErrPolicyRejected()):
//   1. origin, token and addresses ("invalid CONNECT-IP profile");
//   2. the dial address, a literal unicast IP and non-zero port ("literal
//      UDP endpoint required");
//   3. a TLS server name, if given, must be the origin's host ("TLS name
//      must match origin"); TLS 1.3 with ALPN "h3" only;
//   4. an unconnected UDP socket ("udp4" 0.0.0.0:0 or "udp6" [::]:0); a
//      local path failure is errs::udpUnavailable() joined to it;
//   5. the QUIC handshake, its failure classified (classifyHandshake);
//   6. from here the connection closes with the context, and with the open
//      unless it succeeds;
//   7. TLS complete, "h3", ECH accepted when offered, peer datagrams
//      ("incompatible negotiated transport");
//   8. within 12 s the exit's SETTINGS with datagrams and extended CONNECT
//      ("incompatible HTTP/3 settings"); a probe ends here;
//   9. within the same 12 s: the request, a 200 with "Capsule-Protocol"
//      "?1" (else carrier::ResponseError), the lease when asked for, and the
//      initial ADDRESS_ASSIGN and ROUTE_ADVERTISEMENT;
//  10. the stream, with its capsule loop running.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "carrier/endpoint.hpp"
#include "carrier/protocol.hpp"
#include "core/netaddr.hpp"
#include "quic/config.hpp"
#include "quic/udp.hpp"
#include "tls/cert.hpp"
#include "tls/tls.hpp"


namespace marlevo::masque {

struct TLSSettings {
  // Absent: the system roots.
  std::optional<tls::Roots> roots;
  // Empty: the origin's host.
  std::string serverName;
  // Empty: no ECH; otherwise the handshake must accept it.
  Bytes echConfigList;
};

// What the connection looked like once the handshake completed.
using StateObserver = std::function<void(const tls::ConnectionState& state,
                                         const std::function<Result<Bytes>(std::string_view, std::size_t)>& exporter)>;

using PacketSocketFactory = std::function<asio::awaitable<Result<std::shared_ptr<quic::UdpSocket>>>(
    Context ctx, std::string network, std::string local)>;

struct DialRequest {
  std::string origin;
  std::string token;
  // Literal "IP:port" of the exit's UDP endpoint.
  std::string dialAddress;
  TLSSettings tls;
  // The client's tunnel addresses; replaced by the lease when one is asked for.
  std::vector<IPAddr> addresses;
  // Non-null: ask for a lease ("X-Marlevo-Version" "2") and store it here.
  carrier::AddressLease* lease = nullptr;
  // Opens the unconnected UDP socket ("udp4" with "0.0.0.0:0" or "udp6" with
  // "[::]:0"); null: the system's.
  PacketSocketFactory socketFactory;
  StateObserver onState;
};

// Limits of an open, adjustable by tests.
struct DialLimits {
  std::chrono::steady_clock::duration setup = std::chrono::seconds(12);
  quic::TransportConfig transport = {};
};

asio::awaitable<Result<carrier::EndpointPtr>> Dial(Context ctx, DialRequest request, DialLimits limits = {});
// Only checks that the exit speaks this profile's QUIC and HTTP/3.
asio::awaitable<Status> Probe(Context ctx, DialRequest request, DialLimits limits = {});

}  // namespace marlevo::masque
