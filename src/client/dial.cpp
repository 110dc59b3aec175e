#include "client/dial.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/this_coro.hpp>

#include "client/errors.hpp"

namespace marlevo::client {

namespace {

using asio::ip::tcp;

void setKeepAlive(tcp::socket& s, Duration every) {
  int on = 1;
  int secs = int(std::chrono::duration_cast<std::chrono::seconds>(every).count());
  if (secs < 1) secs = 1;
  int fd = s.native_handle();
  // Best effort, as with any dialer: a socket without keep-alive still works.
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// Why a dial step stopped: the caller's context, the time-out, or `ec`.
Error stopped(const Context& ctx, const Context& bounded, const std::string& address, boost::system::error_code ec) {
  if (ctx.done()) return ctx.err();
  if (bounded.done()) return wrapPrefix("dial tcp " + address, errs::ioTimeout());
  return Error::fromSystem(ec, "dial tcp " + address);
}

// A coroutine of its own, so that nothing it uses lives in a lambda.
asio::awaitable<Result<tcp::socket>> dialTCP(Dialer d, Context ctx, std::string address) {
  auto ex = co_await asio::this_coro::executor;
  auto hp = splitHostPort(address);
  if (!hp) co_return fail(wrapPrefix("dial tcp " + address, hp.error()));
  Context bounded = d.timeout > Duration::zero() ? ctx.withTimeout(d.timeout) : ctx.child();
  CancelScope scope(bounded, ex);

  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(hp->first, hp->second, scope.token());
  if (rec) {
    if (bounded.done()) co_return fail(stopped(ctx, bounded, address, rec));
    co_return fail(Error::wrapping("dial tcp: lookup " + hp->first + ": " + rec.message(), {errs::dnsLookup()}));
  }
  Error last = Error::make("dial tcp " + address + ": no addresses");
  for (const auto& entry : results) {
    tcp::socket s(ex);
    auto [ec] = co_await s.async_connect(entry.endpoint(), scope.token());
    if (!ec) {
      // Packets go out as they come; Nagle would hold a small one (a ping,
      // an ACK) back until the last write is acknowledged.
      boost::system::error_code ignored;
      s.set_option(tcp::no_delay(true), ignored);
      setKeepAlive(s, d.keepAlive);
      co_return s;
    }
    last = stopped(ctx, bounded, address, ec);
    if (bounded.done()) break;
  }
  co_return fail(last);
}

}  // namespace

DialFunc tcpDialer(Dialer d) {
  return [d](Context ctx, std::string, std::string address) { return dialTCP(d, std::move(ctx), std::move(address)); };
}

DialFunc fixedAddress(DialFunc inner, AddrPort target) {
  std::string pinned = target.toString();
  return [inner = std::move(inner), pinned](Context ctx, std::string network, std::string) {
    return inner(std::move(ctx), std::move(network), pinned);
  };
}

}  // namespace marlevo::client
