#include "server/udp.hpp"

namespace marlevo::server {

Result<std::shared_ptr<quic::UdpSocket>> bindUDP(asio::any_io_executor executor,
                                                 const asio::ip::tcp::endpoint& listener) {
  auto a = listener.address();
  AddrPort at(a.is_v4() ? IPAddr::v4(a.to_v4().to_bytes()) : IPAddr::v6(a.to_v6().to_bytes()), listener.port());
  auto sock = quic::UdpSocket::open(std::move(executor), at);
  if (!sock) return fail(wrapPrefix("listen udp " + at.toString(), sock.error()));
  return sock;
}

}  // namespace marlevo::server
