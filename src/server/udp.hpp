// The UDP socket the exit serves HTTP/3 on.
#pragma once

#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "quic/udp.hpp"

namespace marlevo::server {

// A UDP socket on exactly the TCP listener's bound address and port.
Result<std::shared_ptr<quic::UdpSocket>> bindUDP(asio::any_io_executor executor,
                                                 const asio::ip::tcp::endpoint& listener);

}  // namespace marlevo::server
