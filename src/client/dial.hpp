// TCP dialling for the HTTP/2 carrier: the plain dialer with a connect
// time-out and keep-alive, and the wrapper that pins every connection to the
// profile's literal dial address.
#pragma once

#include "client/options.hpp"

namespace marlevo::client {

// Resolves the host and connects to its addresses in turn, all within
// d.timeout; the socket gets TCP keep-alive every d.keepAlive. Lookup
// failures wrap errs::dnsLookup(), a passed time-out wraps errs::ioTimeout(),
// the end of ctx gives its error.
DialFunc tcpDialer(Dialer d);

// Sends every connection of `inner` to `target`, whatever address it is
// asked for (the origin name still serves TLS and the request).
DialFunc fixedAddress(DialFunc inner, AddrPort target);

}  // namespace marlevo::client
