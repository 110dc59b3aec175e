// The client end of the HTTP/2 carrier: one POST to "/v1/stream" on a
// connection of its own, the request body carrying our packets and the
// response body the exit's.
//
// Dialling, in order:
//   1. the token and the origin are checked (refusals, nothing is dialled);
//   2. a TCP connection (the given dial function, or 15 s connect and 30 s
//      keep-alive), TLS 1.3 with the given roots and ECH list, and only an
//      "h2" connection is accepted;
//   3. the request goes out and its response head must arrive within 20 s;
//   4. the response must be 200 over HTTP/2 with "Content-Type"
//      "application/octet-stream" and no "Content-Encoding", and a leased
//      dial must get a valid lease;
//   5. on any failure everything made so far is released; on success the
//      stream owns the exchange and the connection, and the caller's
//      context ending closes it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "carrier/endpoint.hpp"
#include "carrier/protocol.hpp"
#include "core/context.hpp"
#include "http/client.hpp"
#include "tls/cert.hpp"

namespace marlevo::tunnel {

// Called once the exchange is accepted, with what is known of its
// connection (TLS state, exporter).
using ConnectionObserver = std::function<void(const http::ConnectionInfo& connection)>;

// `roots` absent: the system roots. `dial` null: the default TCP dial.
// `echConfigList` empty: no ECH. `lease` non-null: ask for an address lease
// and store it there (it must stay valid until the dial returns).
asio::awaitable<Result<carrier::EndpointPtr>> DialWithLease(Context ctx, std::string origin, std::string token,
                                                 std::optional<tls::Roots> roots, http::DialFunc dial,
                                                 Bytes echConfigList, ConnectionObserver onConnection,
                                                 carrier::AddressLease* lease);

namespace detail {
// The fixed limits of a dial, adjustable for tests only.
struct DialLimits {
  std::chrono::steady_clock::duration responseHeader = std::chrono::seconds(20);
  // Transport settings; its tls and verifyConnection are set by the dial.
  http::ClientOptions transport;
};
asio::awaitable<Result<carrier::EndpointPtr>> dialWithLease(Context ctx, std::string origin, std::string token,
                                                 std::optional<tls::Roots> roots, http::DialFunc dial,
                                                 Bytes echConfigList, ConnectionObserver onConnection,
                                                 carrier::AddressLease* lease, DialLimits limits);
}  // namespace detail

}  // namespace marlevo::tunnel
