// Direct flows: every TCP connection and UDP flow the applications open to
// a local destination ends in the local wire and is carried on over the
// host network, each holding one of the 256 flow slots.
//
// TCP: the host connection is dialled first and the application's
// handshake completed only then, so a destination the host cannot reach is
// refused to the application (a reset) instead of accepted and dropped.
// UDP: one host socket per flow, closed after 120 s without a datagram
// either way. Port 53 is the router's own DNS service over either.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/task_group.hpp"
#include "split/router.hpp"

namespace marlevo::split {

namespace {

using asio::ip::tcp;
using asio::ip::udp;

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kDatagramBuffer = 65535;

template <class Socket>
void closeSocket(const std::shared_ptr<Socket>& s) {
  boost::system::error_code ignored;
  if (s) s->close(ignored);
}

// Application to host: the engine's bytes are written where they lie; its
// FIN becomes the host side's half-close.
asio::awaitable<void> appToHost(tcpip::TCPConnPtr app, std::shared_ptr<tcp::socket> host) {
  for (;;) {
    auto v = co_await app->ReadView();
    boost::system::error_code ignored;
    if (!v) {
      if (is(v.error(), marlevo::errs::eof())) host->shutdown(tcp::socket::shutdown_send, ignored);
      else host->close(ignored);
      co_return;
    }
    std::array<asio::const_buffer, 2> bufs{asio::buffer(v->a.data(), v->a.size()),
                                           asio::buffer(v->b.data(), v->b.size())};
    auto [ec, n] = co_await host->async_write_some(bufs, kToken);
    if (ec) {
      host->close(ignored);
      app->Abort();
      co_return;
    }
    app->Consume(n);
  }
}

// Host to application: read straight into the engine's send buffer; the
// host's end becomes the application's FIN.
asio::awaitable<void> hostToApp(tcpip::TCPConnPtr app, std::shared_ptr<tcp::socket> host) {
  for (;;) {
    auto room = co_await app->WriteRoom();
    boost::system::error_code ignored;
    if (!room) {
      host->close(ignored);
      co_return;
    }
    std::array<asio::mutable_buffer, 2> bufs{asio::buffer(room->a.data(), room->a.size()),
                                             asio::buffer(room->b.data(), room->b.size())};
    auto [ec, n] = co_await host->async_read_some(bufs, kToken);
    if (n) app->Commit(n);
    if (ec == asio::error::eof) {
      (void)app->CloseWrite();
      co_return;
    }
    if (ec) {
      host->close(ignored);
      app->Abort();
      co_return;
    }
  }
}

using Clock = std::chrono::steady_clock;

asio::awaitable<void> datagramsUp(Context flow, tcpip::UDPEndpointPtr app, std::shared_ptr<udp::socket> host,
                                  std::shared_ptr<std::atomic<Clock::rep>> last) {
  Bytes buf(kDatagramBuffer);
  for (;;) {
    auto n = co_await app->Read(buf);
    if (!n) break;
    last->store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    auto [ec, w] = co_await host->async_send(asio::buffer(buf.data(), *n), kToken);
    if (ec) break;
  }
  flow.cancel();
}

asio::awaitable<void> datagramsDown(Context flow, tcpip::UDPEndpointPtr app, std::shared_ptr<udp::socket> host,
                                    std::shared_ptr<std::atomic<Clock::rep>> last) {
  Bytes buf(kDatagramBuffer);
  for (;;) {
    auto [ec, n] = co_await host->async_receive(asio::buffer(buf), kToken);
    if (ec) break;
    last->store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    auto s = co_await app->Write(std::span<const std::uint8_t>(buf.data(), n));
    if (!s && !is(s.error(), tcpip::errs::messageTooLong())) break;
  }
  flow.cancel();
}

asio::awaitable<void> idleWatch(Context flow, std::shared_ptr<std::atomic<Clock::rep>> last) {
  for (;;) {
    Clock::time_point seen{Clock::duration(last->load(std::memory_order_relaxed))};
    auto left = seen + kDatagramIdle - Clock::now();
    if (left <= Clock::duration::zero()) break;
    auto slept = co_await sleepFor(flow, left);
    if (!slept) co_return;
  }
  flow.cancel();
}

}  // namespace

asio::awaitable<void> Router::tcpFlow(std::weak_ptr<Router> weak, tcpip::TCPRequest request) {
  auto self = weak.lock();
  if (!self || !self->acquire()) {
    request.Reset();
    co_return;
  }
  co_await self->serveTCP(std::move(request));
  self->release();
}

asio::awaitable<void> Router::udpFlow(std::shared_ptr<Router> self, Context path, tcpip::UDPEndpointPtr endpoint,
                                      AddrPort destination) {
  co_await self->serveUDP(std::move(path), std::move(endpoint), std::move(destination));
  self->release();
}

void Router::installHandlers() {
  std::weak_ptr<Router> weak = weak_from_this();
  local_->SetTCPForwarder(kMaxHandshakes, [weak](tcpip::TCPRequest request) { return tcpFlow(weak, std::move(request)); });
  local_->SetUDPHandler([weak](tcpip::UDPRequest& request) {
    auto self = weak.lock();
    if (!self || !self->acquire()) return;
    auto endpoint = request.CreateEndpoint();
    if (!endpoint) {
      self->release();
      return;
    }
    Context path = self->pathContext();
    asio::co_spawn(self->ex_, udpFlow(self, std::move(path), std::move(*endpoint), request.Local()), asio::detached);
  });
}

asio::awaitable<void> Router::serveTCP(tcpip::TCPRequest request) {
  Context path = pathContext();
  const AddrPort destination = request.Local();
  std::shared_ptr<tcp::socket> host;
  Registration hostTie;
  if (destination.port() != 53) {
    std::string network = "tcp";
    auto dialled = co_await dialDirect(path, network, destination);
    tcp::socket* s = dialled ? std::get_if<tcp::socket>(&*dialled) : nullptr;
    if (!s) {
      request.Reset();
      co_return;
    }
    host = std::make_shared<tcp::socket>(std::move(*s));
    hostTie = closeSocketOnDone(path, host, ex_);
  }
  if (path.done()) {
    request.Reset();
    closeSocket(host);
    co_return;
  }
  auto accepted = co_await request.Accept();
  if (!accepted) {
    closeSocket(host);
    co_return;
  }
  tcpip::TCPConnPtr app = std::move(*accepted);
  Registration appTie = app->CloseOnDone(path);
  if (destination.port() == 53) {
    co_await serveDNS(path, messagesOver(app), Network::tcp);
  } else {
    counters_[0].fetch_add(1, std::memory_order_relaxed);
    co_await relayTCP(app, host);
  }
  app->Close();
  closeSocket(host);
}

asio::awaitable<void> Router::relayTCP(tcpip::TCPConnPtr app, std::shared_ptr<tcp::socket> host) {
  TaskGroup up;
  up.spawn(ex_, appToHost(app, host));
  co_await hostToApp(app, host);
  co_await up.join();
}

asio::awaitable<void> Router::serveUDP(Context path, tcpip::UDPEndpointPtr endpoint, AddrPort destination) {
  Registration appTie = endpoint->CloseOnDone(path);
  if (destination.port() == 53) {
    co_await serveDNS(path, messagesOver(endpoint), Network::udp);
    co_return;
  }
  std::string network = "udp";
  auto dialled = co_await dialDirect(path, network, destination);
  udp::socket* s = dialled ? std::get_if<udp::socket>(&*dialled) : nullptr;
  if (!s) {
    endpoint->Close();
    co_return;
  }
  auto host = std::make_shared<udp::socket>(std::move(*s));
  Registration hostTie = closeSocketOnDone(path, host, ex_);
  counters_[1].fetch_add(1, std::memory_order_relaxed);
  co_await relayDatagrams(path, endpoint, host);
  endpoint->Close();
  closeSocket(host);
}

asio::awaitable<void> Router::relayDatagrams(Context path, tcpip::UDPEndpointPtr app, std::shared_ptr<udp::socket> host) {
  Context flow = path.child();
  Registration appTie = app->CloseOnDone(flow);
  Registration hostTie = closeSocketOnDone(flow, host, ex_);
  auto last = std::make_shared<std::atomic<Clock::rep>>(Clock::now().time_since_epoch().count());
  TaskGroup tasks;
  tasks.spawn(ex_, datagramsUp(flow, app, host, last));
  tasks.spawn(ex_, idleWatch(flow, last));
  co_await datagramsDown(flow, app, host, last);
  flow.cancel();
  co_await tasks.join();
}

asio::awaitable<Result<HostSocket>> Router::dialDirect(Context ctx, std::string network, AddrPort destination) {
  IPAddr target = destination.addr();
  if (isAlias(target)) {
    auto real = aliases_.real(target);
    if (!real) co_return fail(errs::expiredAlias());
    target = *real;
  } else if (!policy_.IP(target)) {
    co_return fail(errs::outsidePolicy());
  }
  if (!publicTarget(target)) co_return fail(errs::nonpublicTarget());
  std::string address = AddrPort(target, destination.port()).toString();
  co_return co_await path_.Dial(ctx, network, address);
}

}  // namespace marlevo::split
