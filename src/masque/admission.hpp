// The exit's admission of a CONNECT-IP request: the carriers' shared
// admission (carrier::AdmitRequest), answered the way the CONNECT-IP handler
// needs it, with the session's addresses for the ADDRESS_ASSIGN capsule.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "carrier/admission.hpp"
#include "masque/server.hpp"

namespace marlevo::masque {

// Refusals are reported with their reason and answered like the HTTP/2
// carrier's (429, 503, 409, or 404 where the public site would answer).
// Admitted: the leased address, or the peer's static addresses from
// `addresses` (a copy taken now).
AdmitFunc RegistryAdmission(std::shared_ptr<carrier::Admitter> registry,
                            std::map<std::string, std::vector<IPAddr>> addresses, carrier::RejectFunc reject);

}  // namespace marlevo::masque
