// Supervision of the exit's long-running services: a service that ends on
// its own while the server should run is a failure of its start-up stage.
#pragma once

#include <string>

#include "core/service.hpp"

namespace marlevo::server {

// Payload of a service's unexpected end: where it ran and the reason code
// diagnostics fall back to. The error's text is the underlying error's.
struct ServiceFailure {
  std::string stage;
  std::string fallback;
};

namespace errs {
const Error& serviceEnded();  // "service ended unexpectedly"
}  // namespace errs

Error serviceFailure(std::string stage, std::string fallback, const Error& err);

// Runs `svc`; when the service context has ended, returns its error
// unchanged, otherwise turns the service's end into a ServiceFailure.
Service watched(std::string stage, std::string fallback, Service svc);

}  // namespace marlevo::server
