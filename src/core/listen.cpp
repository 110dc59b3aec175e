#include "core/listen.hpp"

#include <charconv>
#include <string>

#include <sys/resource.h>

#include "core/netaddr.hpp"

namespace marlevo {

Result<boost::asio::ip::tcp::endpoint> listenEndpoint(std::string_view listen) {
  namespace ip = boost::asio::ip;
  const std::string text(listen);
  auto hp = splitHostPort(listen);
  if (!hp) return fail(wrapPrefix("listen " + text, hp.error()));
  unsigned port = 0;
  const std::string& p = hp->second;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  if (p.empty() || ec != std::errc{} || end != p.data() + p.size() || port > 65535) {
    return fail("listen " + text + ": invalid port");
  }
  if (hp->first.empty()) return ip::tcp::endpoint(ip::address_v6::any(), std::uint16_t(port));
  auto addr = IPAddr::parse(hp->first);
  if (!addr) return fail("listen " + text + ": the host must be an IP address");
  boost::system::error_code bad;
  auto parsed = ip::make_address(addr->toString(), bad);
  if (bad) return fail("listen " + text + ": " + bad.message());
  return ip::tcp::endpoint(parsed, std::uint16_t(port));
}

void raiseDescriptorLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
}

}  // namespace marlevo
