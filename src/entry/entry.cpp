// Start-up of the entry sub-command: the listeners and the two relays as
// services of one run.
#include "entry/entry.hpp"

#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/listen.hpp"
#include "core/loops.hpp"
#include "core/service.hpp"

namespace marlevo::entry {

namespace {

using asio::ip::tcp;
using asio::ip::udp;

std::string endpointText(const tcp::endpoint& e) {
  auto a = e.address();
  std::string host = a.to_string();
  return joinHostPort(host, std::to_string(e.port()));
}

asio::awaitable<Status> start(Context ctx, std::string listen, AddrPort upstream, bool withUDP,
                              std::vector<asio::any_io_executor> loops) {
  auto ex = co_await asio::this_coro::executor;
  // Refused here, once: each relay refuses it too, and with both starting
  // at once which of them spoke first was a race.
  if (!unicastUpstream(upstream)) co_return fail(errs::invalidTCPRelay());
  auto at = listenEndpoint(listen);
  if (!at) co_return fail(at.error());
  auto ln = listenTCP(ex, *at);
  if (!ln) co_return fail(ln.error());
  const tcp::endpoint bound = ln->local_endpoint();

  std::vector<Service> services;
  auto acceptor = std::make_shared<tcp::acceptor>(std::move(*ln));
  services.push_back(Service{"tcp", [acceptor, upstream, loops](Context c) {
                               return Serve(std::move(c), std::move(*acceptor), upstream, kConnectionLimit,
                                            TCPOptions{loops, kIdleTimeout});
                             }});
  if (withUDP) {
    // The UDP relay keeps one loop to itself, the last; the TCP relays
    // share all of them.
    auto udpLoop = loops.back();
    auto sock = bindUDP(udpLoop, bound);
    if (!sock) co_return fail(sock.error());
    auto socket = std::make_shared<udp::socket>(std::move(*sock));
    services.push_back(Service{"udp", [socket, upstream, udpLoop](Context c) {
                                 return asio::co_spawn(udpLoop,
                                                       ServeUDP(std::move(c), std::move(*socket), upstream,
                                                                kAssociationLimit, kUDPIdleTimeout),
                                                       asio::use_awaitable);
                               }});
  }
  co_return co_await runServices(ctx, std::move(services));
}

}  // namespace

Result<tcp::acceptor> listenTCP(asio::any_io_executor executor, const tcp::endpoint& at) {
  tcp::acceptor a(executor);
  boost::system::error_code ec;
  a.open(at.protocol(), ec);
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(at, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(Error::fromSystem(ec, "listen tcp " + endpointText(at)));
  return a;
}

Result<udp::socket> bindUDP(asio::any_io_executor executor, const tcp::endpoint& listener) {
  udp::endpoint at(listener.address(), listener.port());
  udp::socket s(executor);
  boost::system::error_code ec;
  s.open(at.protocol(), ec);
  if (!ec) s.bind(at, ec);
  if (ec) return fail(Error::fromSystem(ec, "listen udp " + endpointText(listener)));
  return s;
}

Status runEntry(const Context& ctx, const std::string& listen, const AddrPort& upstream, bool udp) {
  // Each relayed pair holds two sockets and two pipes, each association a
  // socket.
  raiseDescriptorLimit();
  EventLoops loops;
  return loops.run(start(ctx, listen, upstream, udp, loops.executors()));
}

}  // namespace marlevo::entry
