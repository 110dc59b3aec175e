// What a tunnel handler asks of the exit's access control, and the errors it
// tells apart to answer the client. The access registry implements it.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>

#include "core/context.hpp"
#include "core/netaddr.hpp"

namespace marlevo::tunnel {

// A dynamic session's leased address and the exit-side gateway, carried in
// the session context.
struct Assignment {
  IPAddr address;
  IPAddr gateway;
};

// The session's assignment, if the registry leased one.
inline std::optional<Assignment> SessionAssignment(const Context& ctx) {
  if (const Assignment* a = ctx.value<Assignment>()) return *a;
  return std::nullopt;
}

struct Admission {
  // Cancelled with the expired or revoked cause when the credential stops
  // admitting; carries the Assignment in dynamic mode.
  Context session;
  std::string peerID;
  // Must run exactly once when the session ends; later calls do nothing.
  std::function<void()> release;
};

class Admitter {
 public:
  virtual ~Admitter() = default;
  // `authorization` holds every value of the request's Authorization header.
  virtual Result<Admission> Admit(const Context& request, std::span<const std::string> authorization) = 0;
  // True when sessions lease addresses from a pool.
  virtual bool Dynamic() const = 0;
};

namespace errs {
// "credential rejected"; the expired and revoked errors wrap it.
const Error& credentialRejected();
const Error& credentialExpired();  // "credential rejected: expired"
const Error& credentialRevoked();  // "credential rejected: revoked"
const Error& keySessionLimit();    // "concurrent session limit reached for this key"
const Error& addressStateUnavailable();  // "session address safety state unavailable"
const Error& addressPoolExhausted();     // "session address pool exhausted"
const Error& peerBusy();                 // "peer already has an active session"
}  // namespace errs

}  // namespace marlevo::tunnel
