// The carriers behind Connect, in one place: what one carrier attempt gets,
// and the table that maps "h2" and "h3" to the dial that opens them. Tests
// hand Connect a table of their own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "carrier/protocol.hpp"
#include "client/options.hpp"
#include "tls/cert.hpp"
#include "tls/tls.hpp"

namespace marlevo::client {

// The TLS exporter of an established connection.
using Exporter = std::function<Result<Bytes>(std::string_view label, std::size_t length)>;
// Called by a carrier once the TLS handshake of its attempt has completed.
using TLSObserver = std::function<void(const tls::ConnectionState& state, const Exporter& exporter)>;

struct CarrierRequest {
  std::string origin;
  std::string token;
  // Absent: the system roots.
  std::optional<tls::Roots> roots;
  // Empty: no ECH.
  Bytes echConfigList;
  // Null when nobody needs the trace identifier.
  TLSObserver onTLS;
  // Dynamic mode: the carrier asks for a lease and writes it here.
  carrier::AddressLease* lease = nullptr;
  // HTTP/2: every TCP connection goes through it.
  DialFunc dial;
  // CONNECT-IP: the exit's literal address, the client's addresses and the
  // UDP socket factory (may be null).
  std::string dialAddress;
  std::vector<IPAddr> assigned;
  ListenPacketFunc listenPacket;
};

using CarrierDial = std::function<asio::awaitable<Result<SessionPtr>>(Context ctx, const CarrierRequest& request)>;

struct Carriers {
  CarrierDial h2;
  CarrierDial h3;
};

// The carriers of this build: HTTP/2 through the tunnel module, CONNECT-IP
// through the masque module.
const Carriers& defaultCarriers();

// 24 lower-case hex digits of TLS 1.3 keying material ("EXPORTER-Marlevo-
// Diagnostics-v1", 12 bytes), equal at both ends; "" without a completed
// TLS 1.3 handshake or when the export fails.
std::string TraceID(const tls::ConnectionState& state, const Exporter& exporter);

}  // namespace marlevo::client
