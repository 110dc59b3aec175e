#include "http/server.hpp"

#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "core/netaddr.hpp"
#include "http/connection_loops.hpp"
#include "http/endpoint_text.hpp"
#include "tls/stream.hpp"

namespace marlevo::http {

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

using detail::endpointText;

// The exporter of a TLS connection for as long as the connection lives.
struct Exporter {
  std::mutex mu;
  const SSL* ssl = nullptr;
  Result<Bytes> operator()(std::string_view label, std::size_t length) {
    std::lock_guard lock(mu);
    if (!ssl) return fail(marlevo::errs::closed());
    return tls::exportKeyingMaterial(ssl, label, length);
  }
};

// The accept and close of both listeners. The acceptor is shared with a
// close posted from another thread, which may run after the listener is
// gone; `closed` belongs to the listener, which outlives its accepts.
template <class Acceptor>
asio::awaitable<Result<Accepted>> acceptOn(std::shared_ptr<Acceptor> acceptor, const std::atomic<bool>& closed,
                                           asio::any_io_executor executor) {
  if (closed) co_return fail(errs::serverClosed());
  auto [ec, sock] = co_await acceptor->async_accept(executor, asio::as_tuple(asio::use_awaitable));
  if (closed) co_return fail(errs::serverClosed());
  if (ec) co_return fail(Error::fromSystem(ec, "accept"));
  co_return Accepted{std::move(sock), {}, {}};
}

template <class Acceptor>
void closeOn(const std::shared_ptr<Acceptor>& acceptor, std::atomic<bool>& closed) {
  if (closed.exchange(true)) return;
  asio::post(acceptor->get_executor(), [acceptor] {
    boost::system::error_code ec;
    acceptor->close(ec);
  });
}

}  // namespace

// ---- Accepted ----------------------------------------------------------------

void Accepted::close() {
  std::visit(
      [](auto& s) {
        boost::system::error_code ignored;
        s.close(ignored);
      },
      socket);
}

// ---- TcpListener -------------------------------------------------------------

TcpListener::TcpListener(asio::ip::tcp::acceptor acceptor)
    : acceptor_(std::make_shared<asio::ip::tcp::acceptor>(std::move(acceptor))) {}

Result<std::unique_ptr<TcpListener>> TcpListener::listen(asio::any_io_executor executor,
                                                         const asio::ip::tcp::endpoint& endpoint) {
  asio::ip::tcp::acceptor a(executor);
  boost::system::error_code ec;
  a.open(endpoint.protocol(), ec);
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(endpoint, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(Error::fromSystem(ec, "listen tcp " + endpointText(endpoint)));
  return std::make_unique<TcpListener>(std::move(a));
}

asio::awaitable<Result<Accepted>> TcpListener::accept(asio::any_io_executor executor) {
  return acceptOn(acceptor_, closed_, std::move(executor));
}

void TcpListener::close() { closeOn(acceptor_, closed_); }

asio::ip::tcp::endpoint TcpListener::localEndpoint() const {
  boost::system::error_code ec;
  return acceptor_->local_endpoint(ec);
}

// ---- UnixListener ------------------------------------------------------------

UnixListener::UnixListener(asio::local::stream_protocol::acceptor acceptor)
    : acceptor_(std::make_shared<asio::local::stream_protocol::acceptor>(std::move(acceptor))) {}

asio::awaitable<Result<Accepted>> UnixListener::accept(asio::any_io_executor executor) {
  return acceptOn(acceptor_, closed_, std::move(executor));
}

void UnixListener::close() { closeOn(acceptor_, closed_); }

// ---- Server ------------------------------------------------------------------

// One live connection: closing it runs its closer on its own loop.
struct Server::Conn : std::enable_shared_from_this<Server::Conn> {
  explicit Conn(asio::any_io_executor e) : ex(std::move(e)) {}
  asio::any_io_executor ex;
  std::uint64_t id = 0;
  // Connection loop only.
  std::function<void()> closer;
  bool closing = false;

  void close() {
    asio::post(ex, [self = shared_from_this()] {
      self->closing = true;
      if (self->closer) self->closer();
    });
  }
  void setCloser(std::function<void()> fn) {
    closer = std::move(fn);
    if (closing && closer) closer();
  }
};

std::shared_ptr<Server> Server::make(HandlerPtr handler, std::optional<tls::ServerContext> tls,
                                     ServerOptions options) {
  return std::make_shared<Server>(Private{}, std::move(handler), std::move(tls), std::move(options));
}

Server::Server(Private, HandlerPtr handler, std::optional<tls::ServerContext> tls, ServerOptions options)
    : handler_(std::move(handler)), tls_(std::move(tls)), options_(std::move(options)) {}

std::size_t Server::activeConnections() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

void Server::logError(std::string_view line) const {
  if (options_.errorLog) options_.errorLog(line);
}

std::shared_ptr<Server::Conn> Server::track(asio::any_io_executor ex) {
  auto c = std::make_shared<Conn>(std::move(ex));
  std::lock_guard lock(mu_);
  c->id = nextID_++;
  conns_[c->id] = c;
  if (closed_) c->close();
  return c;
}

void Server::untrack(const std::shared_ptr<Conn>& c) {
  std::lock_guard lock(mu_);
  conns_.erase(c->id);
  if (conns_.empty()) drained_.resume();
}

void Server::close() {
  std::vector<std::shared_ptr<Conn>> conns;
  Listener* l;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    l = listener_;
    for (auto& [id, c] : conns_) conns.push_back(c);
  }
  if (l) l->close();
  for (auto& c : conns) c->close();
}

asio::awaitable<Status> Server::serve(Context ctx, Listener& listener) {
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return fail(errs::serverClosed());
    listener_ = &listener;
  }
  auto self = shared_from_this();
  Registration onEnd = ctx.onDone([self] { self->close(); });
  asio::any_io_executor own = co_await asio::this_coro::executor;
  std::size_t turn = 0;
  Status result;
  for (;;) {
    asio::any_io_executor ex = options_.executors.empty() ? own : options_.executors[turn++ % options_.executors.size()];
    auto acc = co_await listener.accept(ex);
    if (!acc) {
      bool closed;
      {
        std::lock_guard lock(mu_);
        closed = closed_;
      }
      if (ctx.done()) result = fail(ctx.err());
      else if (closed) result = fail(errs::serverClosed());
      else result = fail(acc.error());
      break;
    }
    // The connection's coroutine frame is made on its own loop, so it lives in
    // that thread's heap beside the rest of the connection, not between the
    // accept's long-lived allocations, where its freed pages could not be
    // given back.
    asio::post(ex, [self, ctx, ex, a = std::move(*acc)]() mutable {
      asio::co_spawn(ex, self->serveConnection(ctx, std::move(a)), asio::detached);
    });
  }
  close();
  onEnd.reset();
  co_await parkUntil(mu_, drained_, [&] { return conns_.empty(); });
  {
    std::lock_guard lock(mu_);
    listener_ = nullptr;
  }
  co_return result;
}

asio::awaitable<void> Server::serveConnection(Context serverCtx, Accepted accepted) {
  auto self = shared_from_this();
  if (auto* local = std::get_if<asio::local::stream_protocol::socket>(&accepted.socket)) {
    // A local socket: plain HTTP/1.1, its own path as the local address.
    asio::local::stream_protocol::socket socket = std::move(*local);
    auto conn = track(socket.get_executor());
    auto info = std::make_shared<ConnectionInfo>();
    boost::system::error_code ec;
    if (auto ep = socket.local_endpoint(ec); !ec) info->localAddress = ep.path();
    detail::ConnScope scope;
    scope.handler = handler_;
    scope.options = &options_;
    scope.ctx = serverCtx.child();
    scope.setCloser = [conn](std::function<void()> fn) { conn->setCloser(std::move(fn)); };
    scope.info = info;
    co_await h1::serveConnection(socket, scope, {});
    socket.close(ec);
    scope.ctx.cancel();
    if (accepted.release) accepted.release();
    untrack(conn);
    co_return;
  }
  asio::ip::tcp::socket socket = std::move(std::get<asio::ip::tcp::socket>(accepted.socket));
  auto conn = track(socket.get_executor());
  boost::system::error_code ec;
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  auto info = std::make_shared<ConnectionInfo>();
  if (accepted.slot) {
    accepted.slot->serveWith([weak = std::weak_ptr<Conn>(conn)] {
      if (auto c = weak.lock()) c->close();
    });
    info->slot = accepted.slot;
  }
  if (auto ep = socket.remote_endpoint(ec); !ec) info->remoteAddress = endpointText(ep);
  if (auto ep = socket.local_endpoint(ec); !ec) info->localAddress = endpointText(ep);

  detail::ConnScope scope;
  scope.handler = handler_;
  scope.options = &options_;
  scope.ctx = serverCtx.child();
  scope.setCloser = [conn](std::function<void()> fn) { conn->setCloser(std::move(fn)); };

  const ServerOptions::Duration handshakeLimit =
      options_.readHeaderTimeout > ServerOptions::Duration::zero() ? options_.readHeaderTimeout : std::chrono::hours(24);

  if (tls_) {
    auto stream = tls::RecordStream::server(*tls_, std::move(socket));
    if (!stream) {
      logError("http: TLS handshake error from " + info->remoteAddress + ": " + stream.error().text());
    } else {
      tls::RecordStream& ts = **stream;
      conn->setCloser([&ts] {
        boost::system::error_code e;
        ts.lowest_layer().close(e);
      });
      auto hs = co_await ts.handshake(scope.ctx, handshakeLimit);
      conn->setCloser(nullptr);
      if (!hs) {
        logError("http: TLS handshake error from " + info->remoteAddress + ": " + hs.error().text());
      } else {
        info->tls = tls::connectionState(ts.native_handle());
        auto exporter = std::make_shared<Exporter>();
        exporter->ssl = ts.native_handle();
        info->exportKeyingMaterial = [exporter](std::string_view label, std::size_t n) {
          return (*exporter)(label, n);
        };
        scope.info = info;
        if (info->tls->alpn == "h2") co_await h2::serveConnection(ts, scope, {});
        else co_await h1::serveConnection(ts, scope, {});
        {
          std::lock_guard lock(exporter->mu);
          exporter->ssl = nullptr;
        }
      }
      ts.lowest_layer().close(ec);
    }
  } else {
    scope.info = info;
    // Plain: HTTP/2 with prior knowledge when the client opens with the
    // preface, HTTP/1.1 otherwise.
    std::array<std::uint8_t, kPreface.size()> head{};
    std::size_t have = 0;
    asio::steady_timer dog(socket.get_executor());
    dog.expires_after(handshakeLimit);
    dog.async_wait([&socket](boost::system::error_code e) {
      if (!e) socket.close(e);
    });
    conn->setCloser([&socket] {
      boost::system::error_code e;
      socket.close(e);
    });
    bool ok = true;
    while (have < head.size() && std::memcmp(head.data(), kPreface.data(), have) == 0) {
      auto [e, n] = co_await socket.async_read_some(asio::buffer(head.data() + have, head.size() - have),
                                                    asio::as_tuple(asio::use_awaitable));
      if (e) {
        ok = false;
        break;
      }
      have += n;
    }
    dog.cancel();
    conn->setCloser(nullptr);
    if (ok) {
      std::span<const std::uint8_t> prefix(head.data(), have);
      if (have == head.size() && std::memcmp(head.data(), kPreface.data(), have) == 0) {
        co_await h2::serveConnection(socket, scope, prefix);
      } else {
        co_await h1::serveConnection(socket, scope, prefix);
      }
    }
    socket.close(ec);
  }
  scope.ctx.cancel();
  if (accepted.release) accepted.release();
  untrack(conn);
}

}  // namespace marlevo::http
