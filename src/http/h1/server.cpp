// HTTP/1.1 on the server (Boost.Beast): one request at a time per
// connection, read and answered by one coroutine. Time limits are enforced
// by a watchdog that closes the socket when the current operation's
// deadline passes; the connection then ends.
#include <cstring>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "http/connection_loops.hpp"

namespace marlevo::http::h1 {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

using Clock = std::chrono::steady_clock;

template <class S>
struct h1State {
  explicit h1State(S& s) : stream(s), dog(s.get_executor()) {}

  // Closes the socket if `d` passes before the next guard() call.
  void guard(std::optional<Deadline> d) {
    if (!d) {
      dog.cancel();
      return;
    }
    dog.expires_at(*d);
    dog.async_wait([this](boost::system::error_code ec) {
      if (ec) return;
      timedOut = true;
      close();
    });
  }
  void close() {
    dead = true;
    boost::system::error_code ec;
    stream.lowest_layer().close(ec);
  }

  asio::awaitable<Status> writeAll(std::span<const std::uint8_t> data) {
    if (dead) co_return fail(timedOut ? errs::deadline() : marlevo::errs::closed());
    writing = true;
    guard(writeDeadline);
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(data.data(), data.size()),
                                              asio::as_tuple(asio::use_awaitable));
    guard(std::nullopt);
    writing = false;
    if (ec) {
      close();
      co_return fail(timedOut ? errs::deadline() : Error::fromSystem(ec));
    }
    co_return Status{};
  }

  S& stream;
  asio::steady_timer dog;
  beast::flat_buffer buf;
  std::optional<Deadline> readDeadline;
  std::optional<Deadline> writeDeadline;
  bool reading = false;
  bool writing = false;
  bool timedOut = false;
  bool dead = false;
};

template <class S>
class h1Body final : public Body {
 public:
  h1Body(h1State<S>& st, bhttp::request_parser<bhttp::buffer_body>& parser, bool expectContinue)
      : st_(&st), parser_(&parser), expectContinue_(expectContinue) {}

  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> out) override {
    if (closed_ || !st_) co_return fail(errs::bodyClosed());
    if (out.empty()) co_return std::size_t{0};
    for (;;) {
      if (parser_->is_done()) co_return fail(marlevo::errs::eof());
      if (st_->dead) co_return fail(st_->timedOut ? errs::deadline() : marlevo::errs::closed());
      if (expectContinue_) {
        expectContinue_ = false;
        static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
        if (auto w = co_await st_->writeAll(asBytes(cont)); !w) co_return fail(w.error());
      }
      auto& body = parser_->get().body();
      body.data = out.data();
      body.size = out.size();
      body.more = true;
      st_->reading = true;
      st_->guard(st_->readDeadline);
      auto [ec, n] = co_await bhttp::async_read(st_->stream, st_->buf, *parser_, asio::as_tuple(asio::use_awaitable));
      if (!st_) co_return fail(errs::bodyClosed());
      st_->guard(std::nullopt);
      st_->reading = false;
      std::size_t got = out.size() - parser_->get().body().size;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (got > 0) co_return got;
      if (ec) {
        bool timedOut = st_->timedOut;
        st_->close();
        if (timedOut) co_return fail(errs::deadline());
        if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream || ec == asio::error::eof) {
          co_return fail(errs::unexpectedEOF());
        }
        co_return fail(Error::fromSystem(ec));
      }
    }
  }

  void close() override { closed_ = true; }
  // The request is over: the parser and state go away.
  void detach() { st_ = nullptr; }

 private:
  h1State<S>* st_;
  bhttp::request_parser<bhttp::buffer_body>* parser_;
  bool expectContinue_;
  bool closed_ = false;
};

bool cleanField(std::string_view s) { return s.find_first_of("\r\n") == std::string_view::npos; }

template <class S>
class h1Writer final : public ResponseWriter {
 public:
  h1Writer(h1State<S>& st, bool head, bool closeAfter) : st_(st), head_(head), closeAfter_(closeAfter) {}

  Headers& header() override { return header_; }
  void writeHeader(int status) override {
    if (status_ == 0 && !sent_ && status >= 200) status_ = status;
  }

  asio::awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> data) override {
    decide();
    if (!bodyAllowed_) co_return data.size();
    if (!sent_) {
      if (pending_.size() + data.size() <= kBuffered) {
        pending_.insert(pending_.end(), data.begin(), data.end());
        co_return data.size();
      }
      if (auto st = co_await sendHead(false); !st) co_return fail(st.error());
    }
    if (data.empty()) co_return std::size_t{0};
    if (auto st = co_await sendBody(data); !st) co_return fail(st.error());
    co_return data.size();
  }

  asio::awaitable<Status> flush() override {
    decide();
    if (!sent_) co_return co_await sendHead(false);
    if (st_.dead) co_return fail(marlevo::errs::closed());
    co_return Status{};
  }

  Status setReadDeadline(std::optional<Deadline> d) override {
    st_.readDeadline = d;
    if (st_.reading) st_.guard(d);
    return {};
  }
  Status setWriteDeadline(std::optional<Deadline> d) override {
    st_.writeDeadline = d;
    if (st_.writing) st_.guard(d);
    return {};
  }

  asio::awaitable<void> finish() {
    decide();
    if (!sent_) {
      co_await sendHead(true);
    } else if (chunked_) {
      static constexpr std::string_view last = "0\r\n\r\n";
      co_await st_.writeAll(asBytes(last));
    }
  }
  bool closeAfter() const { return closeAfter_; }

 private:
  static constexpr std::size_t kBuffered = 4096;

  void decide() {
    if (status_ == 0) status_ = 200;
    bodyAllowed_ = !head_ && status_ != 204 && status_ != 304;
  }

  asio::awaitable<Status> sendHead(bool final) {
    sent_ = true;
    std::string out = "HTTP/1.1 " + std::to_string(status_) + " " + std::string(statusText(status_)) + "\r\n";
    bool declared = header_.has("Content-Length");
    if (!declared && bodyAllowed_) {
      if (final) {
        header_.set("Content-Length", std::to_string(pending_.size()));
      } else {
        chunked_ = true;
        header_.set("Transfer-Encoding", "chunked");
      }
    }
    if (closeAfter_) header_.set("Connection", "close");
    for (const Field& f : header_.fields()) {
      if (f.name.empty() || !cleanField(f.name) || !cleanField(f.value)) continue;
      out += f.name;
      out += ": ";
      out += f.value;
      out += "\r\n";
    }
    out += "\r\n";
    if (!pending_.empty()) appendBody(out, pending_);
    pending_.clear();
    co_return co_await st_.writeAll(asBytes(out));
  }

  void appendBody(std::string& out, std::span<const std::uint8_t> data) {
    if (chunked_) {
      char size[24];
      int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
      out.append(size, static_cast<std::size_t>(n));
    }
    out.append(reinterpret_cast<const char*>(data.data()), data.size());
    if (chunked_) out += "\r\n";
  }

  asio::awaitable<Status> sendBody(std::span<const std::uint8_t> data) {
    if (!chunked_) co_return co_await st_.writeAll(data);
    std::string out;
    appendBody(out, data);
    co_return co_await st_.writeAll(asBytes(out));
  }

  h1State<S>& st_;
  Headers header_;
  std::vector<std::uint8_t> pending_;
  int status_ = 0;
  bool head_;
  bool closeAfter_;
  bool sent_ = false;
  bool chunked_ = false;
  bool bodyAllowed_ = true;
};

template <class S>
asio::awaitable<void> refuse(h1State<S>& st, int status) {
  std::string text = std::to_string(status) + " " + std::string(statusText(status));
  std::string out = "HTTP/1.1 " + text +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(text.size()) + "\r\n\r\n" + text;
  st.writeDeadline = Clock::now() + std::chrono::seconds(5);
  co_await st.writeAll(asBytes(out));
}

std::optional<Deadline> after(Clock::time_point from, ServerOptions::Duration d) {
  if (d <= ServerOptions::Duration::zero()) return std::nullopt;
  return from + d;
}

std::optional<Deadline> earlier(std::optional<Deadline> a, std::optional<Deadline> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

template <class S>
asio::awaitable<void> serveConnection(S& stream, detail::ConnScope& scope, std::span<const std::uint8_t> prefix) {
  const ServerOptions& o = *scope.options;
  h1State<S> st(stream);
  if (!prefix.empty()) {
    auto room = st.buf.prepare(prefix.size());
    std::memcpy(room.data(), prefix.data(), prefix.size());
    st.buf.commit(prefix.size());
  }
  scope.setCloser([&st] { st.close(); });
  Clock::time_point start = Clock::now();
  for (bool first = true; !st.dead; first = false) {
    if (!first && st.buf.size() == 0) {
      // Keep-alive: the next request has idleTimeout to begin.
      st.guard(after(Clock::now(), o.idleTimeout));
      auto [ec, n] = co_await stream.async_read_some(st.buf.prepare(4096), asio::as_tuple(asio::use_awaitable));
      st.guard(std::nullopt);
      if (ec) break;
      st.buf.commit(n);
      start = Clock::now();
    } else if (!first) {
      start = Clock::now();
    }
    bhttp::request_parser<bhttp::buffer_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(o.maxHeaderBytes));
    parser.body_limit(boost::none);
    st.readDeadline = after(start, o.readTimeout);
    st.guard(earlier(after(start, o.readHeaderTimeout), st.readDeadline));
    auto [ec, n] = co_await bhttp::async_read_header(stream, st.buf, parser, asio::as_tuple(asio::use_awaitable));
    st.guard(std::nullopt);
    if (ec) {
      if (st.dead || ec == bhttp::error::end_of_stream || ec == asio::error::eof) break;
      if (ec == bhttp::error::header_limit) co_await refuse(st, 431);
      else co_await refuse(st, 400);
      break;
    }
    auto& m = parser.get();
    Request req;
    req.method = std::string(m.method_string());
    req.target = std::string(m.target());
    TargetParts parts = splitTarget(req.target);
    req.path = std::string(parts.path);
    req.query = std::string(parts.query);
    req.hasQuery = parts.hasQuery;
    for (const auto& f : m) req.headers.add(f.name_string(), f.value());
    req.authority = std::string(req.headers.value("Host"));
    req.scheme = scope.info && scope.info->tls ? "https" : "http";
    req.version = Version::http1_1;
    req.connection = scope.info;
    req.context = scope.ctx.child();
    bool expect = equalFold(req.headers.value("Expect"), "100-continue") && !parser.is_done();
    auto body = std::make_shared<h1Body<S>>(st, parser, expect);
    req.body = body;
    st.writeDeadline = after(Clock::now(), o.writeTimeout);
    h1Writer<S> w(st, req.method == "HEAD", !parser.keep_alive());
    std::shared_ptr<ConnectionSlot> slot = scope.info ? scope.info->slot : nullptr;
    if (slot) slot->requestBegins();
    bool failed = false;
    try {
      co_await scope.handler->serve(w, req);
    } catch (...) {
      failed = true;
    }
    if (failed) st.close();
    if (!st.dead) co_await w.finish();
    if (slot) slot->requestEnds();
    req.context.cancel();
    body->detach();
    // An unread body leaves the connection in the middle of a message.
    if (w.closeAfter() || !parser.is_done()) break;
  }
  scope.setCloser(nullptr);
}

template asio::awaitable<void> serveConnection(asio::ip::tcp::socket&, detail::ConnScope&, std::span<const std::uint8_t>);
template asio::awaitable<void> serveConnection(tls::RecordStream&, detail::ConnScope&, std::span<const std::uint8_t>);
template asio::awaitable<void> serveConnection(asio::local::stream_protocol::socket&, detail::ConnScope&,
                                               std::span<const std::uint8_t>);

}  // namespace marlevo::http::h1
