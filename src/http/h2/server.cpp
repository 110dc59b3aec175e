// HTTP/2 requests on the server: each complete request head becomes a
// Request and a ResponseWriter over its stream, and the handler runs as its
// own coroutine on the connection's loop.
#include <nghttp2/nghttp2.h>

#include <boost/asio/steady_timer.hpp>

#include "core/task_group.hpp"
#include "http/connection_loops.hpp"
#include "http/h2/driver.hpp"

namespace marlevo::http::h2 {

namespace {

class h2Body final : public Body, public BufferedReader {
 public:
  explicit h2Body(std::shared_ptr<Stream> st) : st_(std::move(st)) {}
  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> out) override { return st_->read(out); }
  std::size_t buffered() const override { return st_->buffered(); }
  void close() override { st_->closeBody(); }

 private:
  std::shared_ptr<Stream> st_;
};

class h2Writer final : public ResponseWriter {
 public:
  h2Writer(std::shared_ptr<Stream> st, std::shared_ptr<Session> session, bool head)
      : st_(std::move(st)), session_(std::move(session)), head_(head) {}

  Headers& header() override { return header_; }
  void writeHeader(int status) override {
    if (status_ == 0 && !submitted_) status_ = status;
  }

  asio::awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> data) override {
    if (!submitted_) submit(true);
    if (!bodyAllowed_) {
      if (Error e = st_->writeError()) co_return fail(e);
      co_return data.size();
    }
    co_return co_await st_->write(data);
  }

  asio::awaitable<Status> flush() override {
    if (!submitted_) submit(true);
    co_return co_await st_->awaitHeadersSent();
  }

  Status setReadDeadline(std::optional<Deadline> d) override { return arm(true, d); }
  Status setWriteDeadline(std::optional<Deadline> d) override { return arm(false, d); }

  // After the handler returned.
  void finish() {
    if (!submitted_) submit(false);
    else st_->endWrite();
  }
  void abort() { st_->reset(http::errs::streamClosed(), NGHTTP2_INTERNAL_ERROR); }

 private:
  void submit(bool body) {
    submitted_ = true;
    if (status_ == 0) status_ = 200;
    bodyAllowed_ = !head_ && status_ != 204 && status_ != 304;
    bool withBody = body && bodyAllowed_;
    session_->post([st = st_, status = status_, fields = header_, withBody](Session& s) {
      s.submitResponse(st, status, fields, withBody);
    });
  }

  Status arm(bool read, std::optional<Deadline> d) {
    if (st_->closed()) return fail(http::errs::streamClosed());
    session_->post([st = st_, read, d](Session&) { st->armDeadline(read, d); });
    return {};
  }

  std::shared_ptr<Stream> st_;
  std::shared_ptr<Session> session_;
  Headers header_;
  int status_ = 0;
  bool head_;
  bool submitted_ = false;
  bool bodyAllowed_ = true;
};

asio::awaitable<void> runHandler(HandlerPtr handler, std::shared_ptr<h2Writer> w, std::shared_ptr<Request> r) {
  bool failed = false;
  try {
    co_await handler->serve(*w, *r);
  } catch (...) {
    failed = true;
  }
  if (failed) w->abort();
  else w->finish();
  r->context.cancel();
  if (r->connection && r->connection->slot) r->connection->slot->requestEnds();
}

}  // namespace

namespace {

// Waits until the client's first bytes can be read, within the read-header
// timeout and until the server closes the connection; false when they did
// not come. Until then a connection holds its TLS state and no HTTP/2
// session: an idle one costs a few KiB, not the session's buffers.
asio::awaitable<bool> firstBytes(tls::RecordStream& stream, detail::ConnScope& scope,
                                 std::optional<std::chrono::steady_clock::time_point> deadline) {
  asio::steady_timer timer(stream.get_executor());
  if (deadline) {
    timer.expires_at(*deadline);
    timer.async_wait([&stream](boost::system::error_code ec) {
      if (ec) return;
      boost::system::error_code ignored;
      stream.lowest_layer().cancel(ignored);
    });
  }
  bool closed = false;
  scope.setCloser([&stream, &closed] {
    closed = true;
    boost::system::error_code ignored;
    stream.lowest_layer().cancel(ignored);
  });
  boost::system::error_code ec = co_await stream.waitReadable();
  scope.setCloser(nullptr);
  timer.cancel();
  co_return !ec && !closed;
}

template <class S>
asio::awaitable<void> serveOn(S& stream, detail::ConnScope& scope, std::span<const std::uint8_t> prefix) {
  const ServerOptions& o = *scope.options;
  // One bound for the first bytes and the first request together.
  std::optional<std::chrono::steady_clock::time_point> firstDeadline;
  if (o.readHeaderTimeout > ServerOptions::Duration::zero()) {
    firstDeadline = std::chrono::steady_clock::now() + o.readHeaderTimeout;
  }
  if constexpr (kWaitsUnbuffered<S>) {
    if (prefix.empty()) {
      bool ready = co_await firstBytes(stream, scope, firstDeadline);
      if (!ready) co_return;
    }
  }
  asio::any_io_executor ex = stream.get_executor();
  DriverOptions dopt;
  dopt.readIdle = o.pingAfter;
  dopt.pingTimeout = o.pingTimeout;
  dopt.writeStall = o.writeStallTimeout;
  dopt.idle = o.idleTimeout;
  auto driver = std::make_shared<Driver<S>>(stream, dopt);
  std::weak_ptr<Driver<S>> weak = driver;
  auto group = std::make_shared<TaskGroup>();
  std::weak_ptr<Session> weakSession;
  // A connection must bring its first request within the read-header
  // timeout, as on HTTP/1.1: one that only holds a slot is cut.
  auto firstRequest = std::make_shared<asio::steady_timer>(ex);
  if (firstDeadline) {
    firstRequest->expires_at(*firstDeadline);
    firstRequest->async_wait([weak](boost::system::error_code ec) {
      if (ec) return;
      if (auto d = weak.lock()) d->stop(http::errs::deadline());
    });
  }

  Session::Hooks hooks;
  hooks.onOutput = [weak] {
    if (auto d = weak.lock()) d->onOutput();
  };
  hooks.onPingAck = [weak] {
    if (auto d = weak.lock()) d->onPingAck();
  };
  hooks.onRequest = [&weakSession, group, ex, firstRequest, handler = scope.handler, info = scope.info,
                     ctx = scope.ctx, readTimeout = o.readTimeout,
                     writeTimeout = o.writeTimeout](std::shared_ptr<Stream> st) {
    firstRequest->cancel();
    auto session = weakSession.lock();
    if (!session) return;
    if (info && info->slot) info->slot->requestBegins();
    const Stream::Head& h = st->head();
    auto req = std::make_shared<Request>();
    req->method = h.method;
    req->target = h.path.empty() && h.method == "CONNECT" ? h.authority : h.path;
    TargetParts parts = splitTarget(req->target);
    req->path = std::string(parts.path);
    req->query = std::string(parts.query);
    req->hasQuery = parts.hasQuery;
    req->authority = h.authority;
    req->scheme = h.scheme;
    req->headers = h.fields;
    req->version = Version::http2;
    req->connection = info;
    req->body = std::make_shared<h2Body>(st);
    req->context = ctx.child();
    st->onClose = [c = req->context] { c.cancel(); };
    auto now = std::chrono::steady_clock::now();
    if (readTimeout > ServerOptions::Duration::zero()) st->armDeadline(true, now + readTimeout);
    if (writeTimeout > ServerOptions::Duration::zero()) st->armDeadline(false, now + writeTimeout);
    auto w = std::make_shared<h2Writer>(st, session, h.method == "HEAD");
    group->spawn(ex, runHandler(handler, std::move(w), std::move(req)));
  };

  Settings settings;
  settings.maxConcurrentStreams = o.maxConcurrentStreams;
  settings.maxHeaderListBytes = o.maxHeaderBytes;
  settings.streamWindow = 1 << 20;
  settings.connectionWindow = 1 << 20;
  auto session = Session::make(Session::Role::server, ex, settings, std::move(hooks));
  if (!session) co_return;
  weakSession = *session;
  scope.setCloser([weak] {
    if (auto d = weak.lock()) d->stop(http::errs::serverClosed());
  });
  co_await driver->run(*session, prefix);
  firstRequest->cancel();
  scope.setCloser(nullptr);
  co_await group->join();
  // Handlers are done; nothing refers to the hooks' captures any more.
  (*session)->close(http::errs::serverClosed());
}

}  // namespace

template <class S>
asio::awaitable<void> serveConnection(S& stream, detail::ConnScope& scope, std::span<const std::uint8_t> prefix) {
  co_await serveOn(stream, scope, prefix);
}

template asio::awaitable<void> serveConnection(asio::ip::tcp::socket&, detail::ConnScope&, std::span<const std::uint8_t>);
template asio::awaitable<void> serveConnection(tls::RecordStream&, detail::ConnScope&, std::span<const std::uint8_t>);

}  // namespace marlevo::http::h2
