#include "masque/admission.hpp"

#include "carrier/protocol.hpp"

namespace marlevo::masque {

AdmitFunc RegistryAdmission(std::shared_ptr<carrier::Admitter> registry,
                            std::map<std::string, std::vector<IPAddr>> addresses, carrier::RejectFunc reject) {
  return [registry, addresses = std::move(addresses), reject](const http::Request& r) {
    Admitted out;
    auto admitted = carrier::AdmitRequest(*registry, r);
    if (!admitted) {
      if (reject) reject(admitted.error().reason);
      out.status = admitted.error().status ? admitted.error().status : 404;
      return out;
    }
    out.status = 200;
    out.session = admitted->session;
    out.peerID = admitted->peerID;
    out.release = admitted->release;
    if (auto a = carrier::SessionAssignment(admitted->session)) {
      out.addresses = {a->address};
    } else if (auto it = addresses.find(admitted->peerID); it != addresses.end()) {
      out.addresses = it->second;
    }
    return out;
  };
}

}  // namespace marlevo::masque
