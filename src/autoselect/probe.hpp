// The probe of one candidate: does the exit answer this profile's TLS on
// its transports? Over HTTP/2 a TLS 1.3 handshake that negotiates "h2" (and
// accepts ECH when the profile has a list); over HTTP/3 the CONNECT-IP
// opening up to the exit's SETTINGS. "h3-h2" runs both, HTTP/3 with a
// 150 ms head start. No probe carries a token or sends a request.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "client/options.hpp"
#include "core/context.hpp"

namespace marlevo::autoselect {

struct Job {
  // As it appeared in the input.
  std::string id;
  client::Options options;
};

// The sockets a probe opens, when its context carries this value (tests);
// both must be set.
struct Network {
  client::DialFunc dial;
  client::ListenPacketFunc listen;
};

inline constexpr std::chrono::milliseconds kH3HeadStart{150};
// A bound of the probe's own; the race's deadline comes first.
inline constexpr std::chrono::seconds kHandshakeLimit{1};

using ProbeFunc = std::function<asio::awaitable<Status>(Context ctx, Job job)>;

// Fails with errs::noServer() when the options cannot be probed (no origin
// host, trust without certificates, ECH required without a list, an
// incomplete Network, an unknown transport); otherwise with the carrier's
// error, or ctx's when it ended.
asio::awaitable<Status> check(Context ctx, Job job);

// One transport's probe.
using Attempt = std::function<asio::awaitable<Status>(Context ctx)>;

// Both transports: HTTP/3 at once, HTTP/2 after `headStart` or as soon as
// HTTP/3 found no UDP path. An HTTP/2 success wins; otherwise the HTTP/3
// result counts, unless it is "UDP path unavailable before authentication",
// which leaves the decision to HTTP/2. Returns as soon as that is known; the
// other attempt is cancelled and awaited.
asio::awaitable<Status> dual(Context ctx, Attempt h3, Attempt h2, std::chrono::milliseconds headStart = kH3HeadStart);

}  // namespace marlevo::autoselect
