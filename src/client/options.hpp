// The client's connection options: everything Connect needs to turn one
// attempt into one tunnel session, and the callbacks it reports through.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/context.hpp"
#include "core/encoding.hpp"
#include "core/netaddr.hpp"
#include "core/timefmt.hpp"
#include "carrier/endpoint.hpp"

namespace marlevo::client {

// A tunnel session is a packet endpoint.
using Session = carrier::Endpoint;
using SessionPtr = carrier::EndpointPtr;

// Opens a TCP connection ("tcp", "host:port") on the calling coroutine's
// executor.
using DialFunc =
    std::function<asio::awaitable<Result<asio::ip::tcp::socket>>(Context ctx, std::string network, std::string address)>;
// Opens a UDP socket for CONNECT-IP ("udp", local address).
using ListenPacketFunc =
    std::function<asio::awaitable<Result<asio::ip::udp::socket>>(Context ctx, std::string network, std::string address)>;

// Settings of the plain TCP dialer.
struct Dialer {
  Duration timeout = std::chrono::seconds(15);
  Duration keepAlive = std::chrono::seconds(30);
};

// Carrier event names, in the order they can occur.
inline constexpr std::string_view kCarrierBegin = "begin";
inline constexpr std::string_view kCarrierFailed = "failed";
inline constexpr std::string_view kCarrierFallback = "fallback";
inline constexpr std::string_view kCarrierAdmitted = "admitted";

using LeaseFunc = std::function<void(const IPAddr& address)>;
using ConnectFunc = std::function<void(std::string_view transport, Duration setup)>;
// (carrier "h2" or "h3", event, trace identifier or "", time since that
// carrier's attempt began, error or none)
using CarrierFunc = std::function<void(std::string_view transport, std::string_view event, std::string_view trace,
                                       Duration elapsed, const Error& err)>;

struct Options {
  // Used for HTTP/2 when dialContext is absent; with neither, a dialer with
  // the defaults above.
  std::optional<Dialer> dialer;
  DialFunc dialContext;
  ListenPacketFunc listenPacket;
  bool requireECH = false;
  // Present means ECH is in use; present and empty is refused.
  std::optional<Bytes> echConfigList;
  // The exit's HTTPS origin: TLS and the request use its name.
  std::string origin;
  std::string token;
  // PEM certificates that alone are trusted for the exit; absent: the
  // system roots.
  std::optional<std::string> trustPEM;
  // Literal "IP:port" that every connection goes to instead of the origin.
  std::string dialAddress;
  // "h2", "h3" or "h3-h2"; empty means "h2".
  std::string transport;
  // The client's tunnel addresses, in profile order.
  std::vector<IPAddr> assigned;
  // The exit leases the address; the one local address is translated.
  bool dynamicAddress = false;

  LeaseFunc onLease;
  ConnectFunc onConnect;
  CarrierFunc onCarrier;
};

}  // namespace marlevo::client
