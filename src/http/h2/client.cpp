#include "http/h2/client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nghttp2/nghttp2.h>

#include "core/netaddr.hpp"
#include "http/endpoint_text.hpp"
#include "http/h2/driver.hpp"
#include "tls/stream.hpp"

namespace marlevo::http {

namespace {

using tcp = asio::ip::tcp;

class clientBody final : public Body, public BufferedReader {
 public:
  explicit clientBody(std::shared_ptr<h2::Stream> st) : st_(std::move(st)) {}
  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> out) override { return st_->read(out); }
  std::size_t buffered() const override { return st_->buffered(); }
  void close() override {
    st_->closeBody();
    // A response body closed early: the server may stop sending.
    if (!st_->closed()) st_->reset(errs::bodyClosed(), NGHTTP2_CANCEL);
  }

 private:
  std::shared_ptr<h2::Stream> st_;
};

void setKeepAlive(tcp::socket& s, std::chrono::steady_clock::duration every) {
  if (every <= std::chrono::steady_clock::duration::zero()) return;
  int secs = static_cast<int>(std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(every).count()));
  int on = 1;
  int fd = s.native_handle();
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

}  // namespace

asio::awaitable<Result<tcp::socket>> dialTCP(Context ctx, std::string host, std::string port,
                                             std::chrono::steady_clock::duration connectTimeout,
                                             std::chrono::steady_clock::duration keepAlive) {
  std::string where = "dial tcp " + joinHostPort(host, port);
  auto ex = co_await asio::this_coro::executor;
  Context bounded = connectTimeout > std::chrono::steady_clock::duration::zero() ? ctx.withTimeout(connectTimeout)
                                                                                 : ctx.child();
  tcp::resolver resolver(ex);
  boost::system::error_code ec;
  tcp::resolver::results_type results;
  {
    CancelScope scope(bounded, ex);
    std::tie(ec, results) = co_await resolver.async_resolve(host, port, scope.token());
  }
  Error last;
  if (!ec) {
    for (const auto& entry : results) {
      if (bounded.done()) break;
      tcp::socket sock(ex);
      {
        CancelScope scope(bounded, ex);
        std::tie(ec) = co_await sock.async_connect(entry.endpoint(), scope.token());
      }
      if (!ec) {
        bounded.cancel();
        sock.set_option(tcp::no_delay(true), ec);
        setKeepAlive(sock, keepAlive);
        co_return std::move(sock);
      }
      last = Error::fromSystem(ec, where + ": connect");
    }
  } else {
    last = Error::fromSystem(ec, where + ": lookup " + host);
  }
  bool timedOut = bounded.done() && !ctx.done();
  bounded.cancel();
  if (ctx.done()) co_return fail(ctx.cause());
  if (timedOut) co_return fail(wrap(Error::make(where), "i/o timeout"));
  if (!last) last = Error::make(where + ": no addresses");
  co_return fail(last);
}

// ---- ClientExchange -------------------------------------------------------------

ClientExchange::ClientExchange(std::shared_ptr<h2::Stream> stream, Context ctx)
    : stream_(std::move(stream)), ctx_(std::move(ctx)) {
  onDone_ = ctx_.onDone([st = std::weak_ptr<h2::Stream>(stream_), c = ctx_] {
    if (auto s = st.lock()) s->reset(c.err(), NGHTTP2_CANCEL);
  });
}

ClientExchange::~ClientExchange() { onDone_.reset(); }

asio::awaitable<Result<ClientResponse>> ClientExchange::response() {
  if (auto st = co_await stream_->awaitHead(); !st) {
    if (ctx_.done()) co_return fail(ctx_.err());
    co_return fail(st.error());
  }
  const h2::Stream::Head& h = stream_->head();
  ClientResponse r;
  r.status = h.status;
  r.headers = h.fields;
  r.version = Version::http2;
  r.body = std::make_shared<clientBody>(stream_);
  co_return r;
}

asio::awaitable<Result<std::size_t>> ClientExchange::write(std::span<const std::uint8_t> data) {
  return stream_->write(data);
}

void ClientExchange::closeRequest(Error err) {
  if (!err) stream_->endWrite();
  else stream_->reset(std::move(err), NGHTTP2_CANCEL);
}

// ---- ClientConnection -----------------------------------------------------------

struct ClientConnection::Link {
  std::shared_ptr<h2::Session> session;
  // Connection loop: ends the connection.
  std::function<void(const Error&)> stop;
  std::atomic<bool> ended{false};
  // The TLS connection, for the exporter, while it exists.
  std::mutex mu;
  const SSL* ssl = nullptr;
};

ClientConnection::ClientConnection(Private, asio::any_io_executor ex)
    : ex_(std::move(ex)), infoMut_(std::make_shared<ConnectionInfo>()), info_(infoMut_), link_(std::make_shared<Link>()) {
  infoMut_->exportKeyingMaterial = [weak = std::weak_ptr<Link>(link_)](std::string_view label,
                                                                      std::size_t n) -> Result<Bytes> {
    auto link = weak.lock();
    if (!link) return fail(marlevo::errs::closed());
    std::lock_guard lock(link->mu);
    if (!link->ssl) return fail(marlevo::errs::closed());
    return tls::exportKeyingMaterial(link->ssl, label, n);
  };
}

ClientConnection::~ClientConnection() { close(); }

void ClientConnection::close() {
  asio::post(ex_, [link = link_] {
    if (link->stop) link->stop(marlevo::errs::closed());
  });
}

bool ClientConnection::closed() const { return link_->ended.load(); }

namespace {

// The connection's socket or TLS record stream, which the driver moves bytes
// over.
template <class S>
struct Held {
  explicit Held(S s) : stream(std::move(s)) {}
  S stream;
  S& transport() { return stream; }
  std::shared_ptr<h2::Driver<S>> driver;
};
template <>
struct Held<std::unique_ptr<tls::RecordStream>> {
  explicit Held(std::unique_ptr<tls::RecordStream> s) : stream(std::move(s)) {}
  std::unique_ptr<tls::RecordStream> stream;
  tls::RecordStream& transport() { return *stream; }
  std::shared_ptr<h2::Driver<tls::RecordStream>> driver;
};

template <class S>
Status startDriver(asio::any_io_executor ex, S stream, const ClientOptions& o,
                   const std::shared_ptr<ClientConnection::Link>& link) {
  using T = std::remove_reference_t<decltype(std::declval<Held<S>&>().transport())>;
  auto held = std::make_shared<Held<S>>(std::move(stream));
  h2::DriverOptions dopt;
  dopt.readIdle = o.pingAfter;
  dopt.pingTimeout = o.pingTimeout;
  dopt.writeStall = o.writeStallTimeout;
  dopt.idle = o.idleTimeout;
  held->driver = std::make_shared<h2::Driver<T>>(held->transport(), dopt);
  std::weak_ptr<h2::Driver<T>> weak = held->driver;
  h2::Session::Hooks hooks;
  hooks.onOutput = [weak] {
    if (auto d = weak.lock()) d->onOutput();
  };
  hooks.onPingAck = [weak] {
    if (auto d = weak.lock()) d->onPingAck();
  };
  h2::Settings settings;
  settings.maxConcurrentStreams = 100;
  settings.maxHeaderListBytes = o.maxResponseHeaderBytes;
  settings.streamWindow = 4 << 20;
  settings.connectionWindow = 1 << 30;
  auto session = h2::Session::make(h2::Session::Role::client, ex, settings, std::move(hooks));
  if (!session) return fail(session.error());
  link->session = *session;
  link->stop = [weak](const Error& cause) {
    if (auto d = weak.lock()) d->stop(cause);
  };
  asio::co_spawn(
      ex,
      [held, link, session = *session]() -> asio::awaitable<void> {
        co_await held->driver->run(session);
        link->ended = true;
        link->stop = nullptr;
        std::lock_guard lock(link->mu);
        link->ssl = nullptr;
      },
      asio::detached);
  return {};
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<ClientConnection>>> ClientConnection::connect(Context ctx, std::string host,
                                                                                   std::string port,
                                                                                   ClientOptions o) {
  auto ex = co_await asio::this_coro::executor;
  // Not a conditional expression (g++ 12: see core/coro.hpp).
  Result<tcp::socket> sock = fail(Error{});
  if (o.dial) sock = co_await o.dial(ctx, host, port);
  else sock = co_await dialTCP(ctx, host, port, o.connectTimeout, o.keepAlive);
  if (!sock) co_return fail(sock.error());
  auto conn = std::make_shared<ClientConnection>(Private{}, ex);
  boost::system::error_code ec;
  if (auto ep = sock->remote_endpoint(ec); !ec) conn->infoMut_->remoteAddress = detail::endpointText(ep);
  if (auto ep = sock->local_endpoint(ec); !ec) conn->infoMut_->localAddress = detail::endpointText(ep);
  if (!o.tls) {
    if (auto st = startDriver(ex, std::move(*sock), o, conn->link_); !st) co_return fail(st.error());
    co_return conn;
  }
  std::string name = o.serverName.empty() ? host : o.serverName;
  auto ts = tls::RecordStream::client(*o.tls, std::move(*sock), name, o.echConfigList);
  if (!ts) co_return fail(ts.error());
  if (auto hs = co_await (*ts)->handshake(ctx, o.handshakeTimeout); !hs) {
    boost::system::error_code ec;
    (*ts)->lowest_layer().close(ec);
    co_return fail(hs.error());
  }
  conn->infoMut_->tls = tls::connectionState((*ts)->native_handle());
  if (o.verifyConnection) {
    if (auto v = o.verifyConnection(*conn->infoMut_->tls); !v) {
      boost::system::error_code ec;
      (*ts)->lowest_layer().close(ec);
      co_return fail(v.error());
    }
  }
  {
    std::lock_guard lock(conn->link_->mu);
    conn->link_->ssl = (*ts)->native_handle();
  }
  // The SSL object stays where it is when the stream moves.
  if (auto st = startDriver(ex, std::move(*ts), o, conn->link_); !st) {
    std::lock_guard lock(conn->link_->mu);
    conn->link_->ssl = nullptr;
    co_return fail(st.error());
  }
  co_return conn;
}

asio::awaitable<Result<std::shared_ptr<ClientExchange>>> ClientConnection::start(Context ctx, ClientRequest req) {
  if (ctx.done()) co_return fail(ctx.err());
  auto link = link_;
  auto submit = [link, req = std::move(req)]() -> asio::awaitable<Result<std::shared_ptr<h2::Stream>>> {
    if (link->ended || !link->session || link->session->isClosed()) co_return fail(errs::streamClosed());
    h2::Session::RequestHead head;
    head.method = req.method;
    head.scheme = req.scheme;
    head.authority = req.authority;
    head.path = req.path;
    head.fields = req.headers;
    head.hasBody = req.hasBody;
    co_return link->session->submitRequest(head);
  };
  auto st = co_await asio::co_spawn(ex_, submit, asio::use_awaitable);
  if (!st) co_return fail(st.error());
  co_return std::make_shared<ClientExchange>(*st, ctx);
}

}  // namespace marlevo::http
