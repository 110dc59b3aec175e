#include "tcpip/address.hpp"

namespace marlevo::tcpip {

Address Address::from(const IPAddr& ip) {
  IPAddr a = ip.unmap();
  if (a.is4()) return v4(a.data());
  if (a.is6()) return v6(a.data());
  return {};
}

IPAddr Address::toIP() const {
  if (family == 4) return IPAddr::v4({bytes[0], bytes[1], bytes[2], bytes[3]});
  if (family == 6) return IPAddr::v6(bytes);
  return {};
}

}  // namespace marlevo::tcpip
