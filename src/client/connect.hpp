// Session establishment: one Options record in, one live tunnel session out.
// Connect validates the options, picks the carrier by transport (CONNECT-IP
// for "h3", CONNECT-IP then HTTP/2 for "h3-h2", HTTP/2 for "h2"), wraps a
// dynamic-address session in the lease translation, and reports each step
// through the callbacks. It never retries: at most one attempt per carrier.
#pragma once

#include "client/carrier.hpp"
#include "client/options.hpp"
#include "core/clock.hpp"

namespace marlevo::client {

// Configuration errors wrap errs::policyRejected(); carrier errors are
// returned unchanged; the end of ctx gives ctx's error. Callbacks run on the
// calling task.
asio::awaitable<Result<SessionPtr>> Connect(Context ctx, Options options);
// The same over the given carriers, timed by `clock`.
asio::awaitable<Result<SessionPtr>> connectWith(Context ctx, Options options, const Carriers& carriers,
                                                Clock& clock = systemClock());

// Whether freshly read options may replace the running ones: only the
// token, the trust certificates and the ECH list may change. Accepted, the
// result is `next` with the socket controls and callbacks of `current`.
// Otherwise "session policy rejected: route, addresses or trust policy
// changed; restart required".
Result<Options> updateCredentials(const Options& current, const Options& next);

}  // namespace marlevo::client
