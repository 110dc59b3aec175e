#include "split/path.hpp"

#include <boost/asio/this_coro.hpp>

#include "http/h2/client.hpp"

namespace marlevo::split {

namespace {

asio::awaitable<Result<HostSocket>> dialHost(Context ctx, std::string network, std::string address) {
  auto target = AddrPort::parse(address);
  if (!target) co_return fail(target.error());
  if (network == "tcp") {
    std::string host = target->addr().toString();
    std::string port = std::to_string(target->port());
    auto sock = co_await http::dialTCP(ctx, host, port, kHostConnectTimeout, kHostKeepAlive);
    if (!sock) co_return fail(sock.error());
    co_return HostSocket(std::move(*sock));
  }
  if (network != "udp") co_return fail("dial " + network + ": unknown network");
  auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::socket sock(ex);
  boost::system::error_code ec;
  asio::ip::udp::endpoint to(asio::ip::make_address(target->addr().toString(), ec), target->port());
  if (!ec) sock.open(to.protocol(), ec);
  if (!ec) sock.connect(to, ec);
  if (ec) co_return fail(Error::fromSystem(ec, "dial udp " + address));
  co_return HostSocket(std::move(sock));
}

}  // namespace

DialFunc hostDialer() { return dialHost; }

}  // namespace marlevo::split
