// HTTP/2 requests on the server: each complete request head becomes a
// Request and a ResponseWriter over its stream, and the handler runs as its
// own coroutine on the connection's loop.
#include <nghttp2/nghttp2.h>

#include <boost/asio/co_spawn.hpp>

#include "http/detail/serve.hpp"
#include "http/h2/driver.hpp"

namespace marlevo::http::detail {

namespace {

// Both the request and the handler can outlive the session's own entry for the stream, so the body
// shares ownership of it.
class h2Body final : public Body {
 public:
  explicit h2Body(std::shared_ptr<h2::Stream> st) : st_(std::move(st)) {}
  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> out) override { return st_->read(out); }
  void close() override { st_->closeBody(); }

 private:
  std::shared_ptr<h2::Stream> st_;
};

// Status and header fields collect here until the first write, flush or finish submits them,
// exactly once; after that, changes to either no longer reach the client.
class h2Writer final : public ResponseWriter {
 public:
  h2Writer(std::shared_ptr<h2::Stream> st, std::shared_ptr<h2::Session> session, bool head)
      : st_(std::move(st)), session_(std::move(session)), head_(head) {}

  Headers& header() override { return header_; }
  void writeHeader(int status) override {
    // The first status wins: writeHeader(404) followed by writeHeader(500) sends 404.
    if (status_ == 0 && !submitted_) status_ = status;
  }

  asio::awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> data) override {
    if (!submitted_) submit(true);
    // For HEAD, 204 and 304 the bytes are dropped but reported as written, so a handler needs no
    // special case; a stream error still surfaces.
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
    // With no earlier write or flush the head goes out alone, marked as having no body.
    if (!submitted_) submit(false);
    else st_->endWrite();
  }
  void abort() { st_->reset(errs::streamClosed(), NGHTTP2_INTERNAL_ERROR); }

 private:
  void submit(bool body) {
    submitted_ = true;
    if (status_ == 0) status_ = 200;
    bodyAllowed_ = !head_ && status_ != 204 && status_ != 304;
    // A GET finished without a write has bodyAllowed_ true but body false, and a HEAD with writes
    // the reverse; both submit a head without a body.
    bool withBody = body && bodyAllowed_;
    // The closure owns copies of status and fields because it runs later on the connection's loop,
    // where nghttp2 must be called.
    session_->post([st = st_, status = status_, fields = header_, withBody](h2::Session& s) {
      s.submitResponse(st, status, fields, withBody);
    });
  }

  // Success means only that the change was posted; the stream may still close before it takes
  // effect.
  Status arm(bool read, std::optional<Deadline> d) {
    if (st_->closed()) return fail(errs::streamClosed());
    session_->post([st = st_, read, d](h2::Session&) { st->armDeadline(read, d); });
    return {};
  }

  std::shared_ptr<h2::Stream> st_;
  std::shared_ptr<h2::Session> session_;
  Headers header_;
  int status_ = 0;
  bool head_;
  bool submitted_ = false;
  bool bodyAllowed_ = true;
};

// Taking the pointers by value keeps handler, writer and request alive in the coroutine frame
// across every suspension.
asio::awaitable<void> runHandler(HandlerPtr handler, std::shared_ptr<h2Writer> w, std::shared_ptr<Request> r) {
  bool failed = false;
  try {
    co_await handler->serve(*w, *r);
  } catch (...) {
    failed = true;
  }
  // A throw resets the stream instead of ending it normally, so the client cannot take a partial
  // response for a complete one.
  if (failed) w->abort();
  else w->finish();
  r->context.cancel();
}

}  // namespace

HandlerGroup::HandlerGroup(asio::any_io_executor ex) : event_(std::move(ex)) {}

void HandlerGroup::done() {
  if (--count_ == 0) event_.cancel();
}

// The timer serves as an event: it never expires by itself, and done() cancels it when the count
// reaches zero. The count is checked again after each wake, and as_tuple turns the cancellation
// into a value instead of an exception.
asio::awaitable<void> HandlerGroup::wait() {
  while (count_ > 0) {
    event_.expires_at(std::chrono::steady_clock::time_point::max());
    co_await event_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

template <class S>
asio::awaitable<void> serveHTTP2(S& stream, ConnScope& scope, std::span<const std::uint8_t> prefix) {
  const ServerOptions& o = *scope.options;
  asio::any_io_executor ex = stream.get_executor();
  h2::DriverOptions dopt;
  dopt.readIdle = o.pingAfter;
  dopt.pingTimeout = o.pingTimeout;
  dopt.writeStall = o.writeStallTimeout;
  dopt.idle = o.idleTimeout;
  auto driver = std::make_shared<h2::Driver<S>>(stream, dopt);
  std::weak_ptr<h2::Driver<S>> weak = driver;
  auto group = std::make_shared<HandlerGroup>(ex);
  std::weak_ptr<h2::Session> weakSession;

  h2::Session::Hooks hooks;
  hooks.onOutput = [weak] {
    if (auto d = weak.lock()) d->onOutput();
  };
  hooks.onPingAck = [weak] {
    if (auto d = weak.lock()) d->onPingAck();
  };
  // weakSession is captured by reference because it is still empty here and is set only after
  // make(). The reference stays valid because this coroutine's frame outlasts run() and the wait
  // for handlers.
  hooks.onRequest = [&weakSession, group, ex, handler = scope.handler, info = scope.info, ctx = scope.ctx,
                     readTimeout = o.readTimeout, writeTimeout = o.writeTimeout](std::shared_ptr<h2::Stream> st) {
    auto session = weakSession.lock();
    if (!session) return;
    const h2::Stream::Head& h = st->head();
    auto req = std::make_shared<Request>();
    req->method = h.method;
    // CONNECT without a path uses the authority, such as example.com:443, as its target; a CONNECT
    // that has a path keeps the path.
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
    // Captures the context alone: holding the stream in its own callback would form an ownership
    // cycle.
    st->onClose = [c = req->context] { c.cancel(); };
    auto now = std::chrono::steady_clock::now();
    if (readTimeout > ServerOptions::Duration::zero()) st->armDeadline(true, now + readTimeout);
    if (writeTimeout > ServerOptions::Duration::zero()) st->armDeadline(false, now + writeTimeout);
    auto w = std::make_shared<h2Writer>(st, session, h.method == "HEAD");
    // Counted before the spawn, so the matching done() can never come first.
    group->add();
    asio::co_spawn(ex, runHandler(handler, std::move(w), std::move(req)),
                   [group](std::exception_ptr) { group->done(); });
  };

  h2::Settings settings;
  settings.maxConcurrentStreams = o.maxConcurrentStreams;
  settings.maxHeaderListBytes = o.maxHeaderBytes;
  settings.streamWindow = 1 << 20;
  settings.connectionWindow = 1 << 20;
  auto session = h2::Session::make(h2::Session::Role::server, ex, settings, std::move(hooks));
  if (!session) co_return;
  weakSession = *session;
  scope.setCloser([weak] {
    if (auto d = weak.lock()) d->stop(errs::serverClosed());
  });
  co_await driver->run(*session, prefix);
  scope.setCloser(nullptr);
  co_await group->wait();
  // Handlers are done; nothing refers to the hooks' captures any more.
  (*session)->close(errs::serverClosed());
}

// The template's body is visible only in this source file, so each stream type used elsewhere must
// be instantiated here.
template asio::awaitable<void> serveHTTP2(asio::ip::tcp::socket&, ConnScope&, std::span<const std::uint8_t>);
template asio::awaitable<void> serveHTTP2(tls::TlsStream&, ConnScope&, std::span<const std::uint8_t>);

}  // namespace marlevo::http::detail
