// The exit end of the HTTP/2 carrier: the handler that admits "POST
// /v1/stream" requests through the access registry and runs one session per
// admitted request.
//
// Per request, in order (a refused request is reported once with its reason
// and never reaches the session function; "fallback" hands the request
// unchanged to the fallback handler):
//   1. not POST, or a request URI other than "/v1/stream": fallback;
//   2. not HTTP/2 over TLS 1.3 with "h2" and "Content-Type"
//      "application/octet-stream": "request_profile", fallback;
//   3. the carriers' admission (carrier::AdmitRequest): a refusal is
//      answered by its kind, the public site where it is none;
//   4. the connection's read and write deadlines are cleared, the 200
//      response with the lease headers is flushed, and the session function
//      runs with a packet stream over the request body and the response;
//   5. when it returns the stream is closed and drained, and the admission
//      released.
#pragma once

#include <memory>

#include "carrier/admission.hpp"
#include "http/http.hpp"

namespace marlevo::tunnel {

// `reject` may be null. `fallback` answers every request that is not a
// tunnel; without one they get 404 "404 page not found". Error: "registry
// and session handler required".
Result<http::HandlerPtr> NewObservedRegistryHandler(std::shared_ptr<carrier::Admitter> registry,
                                                    carrier::SessionFunc session, carrier::RejectFunc reject,
                                                    http::HandlerPtr fallback = nullptr);

}  // namespace marlevo::tunnel
