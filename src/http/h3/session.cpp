#include "http/h3/session.hpp"

#include <cctype>

namespace marlevo::http::h3 {

namespace errs {
const Error& settingsTimeout() {
  static const Error e = Error::make("timeout waiting for HTTP/3 SETTINGS");
  return e;
}
const Error& datagramsDisabled() {
  static const Error e = Error::make("HTTP datagrams not negotiated");
  return e;
}
}  // namespace errs

namespace detail {

static_assert(sizeof(nghttp3_vec) == sizeof(ngtcp2_vec));

namespace {

std::string_view viewOf(nghttp3_rcbuf* b) {
  nghttp3_vec v = nghttp3_rcbuf_get_buf(b);
  return {reinterpret_cast<const char*>(v.base), v.len};
}

Error h3Error(std::string_view what, int rv) { return Error::make(std::string(what) + ": " + nghttp3_strerror(rv)); }

nghttp3_nv nv(std::string_view name, std::string_view value) {
  return nghttp3_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP3_NV_FLAG_NONE};
}

// Header names go out in lower case (RFC 9114 4.2).
std::vector<std::string> lowerNames(const Headers& h) {
  std::vector<std::string> out;
  out.reserve(h.size());
  for (const Field& f : h.fields()) {
    std::string n = f.name;
    for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.push_back(std::move(n));
  }
  return out;
}

}  // namespace

struct Session::Callbacks {
  static Session& self(void* user) { return *static_cast<Session*>(user); }

  static int ackedData(nghttp3_conn*, std::int64_t id, std::uint64_t len, void* user, void*) {
    if (auto st = self(user).find(id)) {
      std::size_t n = std::min<std::size_t>(len, st->txGiven);
      st->tx.drop(n);
      st->txGiven -= n;
      self(user).conn_.changed().notify();
    }
    return 0;
  }

  static int streamClose(nghttp3_conn*, std::int64_t id, std::uint64_t code, void* user, void*) {
    Session& s = self(user);
    auto it = s.streams_.find(id);
    if (it == s.streams_.end()) return 0;
    auto st = it->second;
    s.streams_.erase(it);
    st->closed = true;
    if (!st->error && code != kH3NoError && !(st->rxEnd && st->txEnd)) st->error = http::errs::streamClosed();
    st->deadline.cancel();
    st->ctx.cancel(st->error ? st->error : http::errs::streamClosed());
    s.conn_.changed().notify();
    return 0;
  }

  static int recvData(nghttp3_conn*, std::int64_t id, const std::uint8_t* data, std::size_t len, void* user,
                      void*) {
    Session& s = self(user);
    auto st = s.find(id);
    if (!st || st->readClosed) {
      s.conn_.consume(id, len);
      return 0;
    }
    if (st->rx.push({data, len}) != len) return NGHTTP3_ERR_CALLBACK_FAILURE;  // beyond the window
    s.conn_.changed().notify();
    return 0;
  }

  static int deferredConsume(nghttp3_conn*, std::int64_t id, std::size_t consumed, void* user, void*) {
    self(user).conn_.consume(id, consumed);
    return 0;
  }

  static int beginHeaders(nghttp3_conn*, std::int64_t id, void* user, void*) {
    Session& s = self(user);
    if (!s.find(id)) {
      if (!s.options_.server) return 0;
      s.add(id);
    }
    return 0;
  }

  static int recvHeader(nghttp3_conn*, std::int64_t id, std::int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value,
                        std::uint8_t, void* user, void*) {
    Session& s = self(user);
    auto st = s.find(id);
    if (!st) return 0;
    std::string_view n = viewOf(name), v = viewOf(value);
    st->headerBytes += n.size() + v.size() + 32;
    if (st->headerBytes > s.options_.maxHeaderBytes) {
      st->headerTooLarge = true;
      return 0;
    }
    if (!n.empty() && n[0] == ':') {
      if (n == ":method") st->method = v;
      else if (n == ":path") st->path = v;
      else if (n == ":scheme") st->scheme = v;
      else if (n == ":authority") st->authority = v;
      else if (n == ":protocol") st->protocol = v;
      else if (n == ":status") {
        int code = 0;
        for (char c : v) code = c >= '0' && c <= '9' && code < 1000 ? code * 10 + (c - '0') : 1000;
        st->status = v.size() == 3 ? code : 0;
      }
      return 0;
    }
    st->headers.add(n, v);
    return 0;
  }

  static int endHeaders(nghttp3_conn*, std::int64_t id, int fin, void* user, void*) {
    Session& s = self(user);
    auto st = s.find(id);
    if (!st) return 0;
    if (!s.options_.server && st->status >= 100 && st->status < 200 && !st->headerTooLarge) {
      // An interim response: the final one follows.
      st->status = 0;
      st->headers.clear();
      st->headerBytes = 0;
      return 0;
    }
    st->headDone = true;
    if (fin) st->rxEnd = true;
    if (s.options_.server && s.options_.onRequest) s.options_.onRequest(st);
    s.conn_.changed().notify();
    return 0;
  }

  static int stopSending(nghttp3_conn*, std::int64_t id, std::uint64_t code, void* user, void*) {
    self(user).conn_.shutdownStreamRead(id, code);
    return 0;
  }

  static int endStream(nghttp3_conn*, std::int64_t id, void* user, void*) {
    if (auto st = self(user).find(id)) st->rxEnd = true;
    self(user).conn_.changed().notify();
    return 0;
  }

  static int resetStream(nghttp3_conn*, std::int64_t id, std::uint64_t code, void* user, void*) {
    self(user).conn_.shutdownStreamWrite(id, code);
    return 0;
  }

  static nghttp3_ssize readData(nghttp3_conn*, std::int64_t id, nghttp3_vec* vec, std::size_t veccnt,
                                std::uint32_t* pflags, void* user, void*) {
    auto st = self(user).find(id);
    if (!st) {
      *pflags |= NGHTTP3_DATA_FLAG_EOF;
      return 0;
    }
    std::span<const std::uint8_t> p[2];
    std::size_t n = std::min(st->tx.pieces(st->txGiven, p), veccnt);
    for (std::size_t i = 0; i < n; ++i) {
      vec[i].base = const_cast<std::uint8_t*>(p[i].data());
      vec[i].len = p[i].size();
      st->txGiven += p[i].size();
    }
    if (st->txEnd && st->txGiven == st->tx.size()) {
      *pflags |= NGHTTP3_DATA_FLAG_EOF;
    } else if (n == 0) {
      return NGHTTP3_ERR_WOULDBLOCK;
    }
    return static_cast<nghttp3_ssize>(n);
  }
};

namespace {
// H3_DATAGRAM=1 only beside the QUIC datagram transport parameter (RFC 9297 2.1.1).
std::vector<std::pair<std::uint64_t, std::uint64_t>> extraSettings(const quic::Connection& c) {
  if (!c.config().datagrams) return {};
  return {{kSettingH3Datagram, 1}};
}
}  // namespace

Session::Session(quic::Connection& conn, Options options)
    : conn_(conn), options_(std::move(options)), shim_(extraSettings(conn)) {
  nghttp3_callbacks cb{};
  cb.acked_stream_data = Callbacks::ackedData;
  cb.stream_close = Callbacks::streamClose;
  cb.recv_data = Callbacks::recvData;
  cb.deferred_consume = Callbacks::deferredConsume;
  cb.begin_headers = Callbacks::beginHeaders;
  cb.recv_header = Callbacks::recvHeader;
  cb.end_headers = Callbacks::endHeaders;
  cb.stop_sending = Callbacks::stopSending;
  cb.end_stream = Callbacks::endStream;
  cb.reset_stream = Callbacks::resetStream;
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  settings.max_field_section_size = options_.maxHeaderBytes;
  settings.enable_connect_protocol = options_.server ? 1 : 0;
  int rv = options_.server ? nghttp3_conn_server_new(&h3_, &cb, &settings, nullptr, this)
                           : nghttp3_conn_client_new(&h3_, &cb, &settings, nullptr, this);
  if (rv != 0) h3_ = nullptr;
  if (h3_ && options_.server) nghttp3_conn_set_max_client_streams_bidi(h3_, 1ull << 40);
}

Session::~Session() {
  if (h3_) nghttp3_conn_del(h3_);
}

Status Session::fatal(std::uint64_t code, Error err) {
  conn_.setApplicationError(code, err);
  return fail(std::move(err));
}

Status Session::onStreamsReady() {
  if (!h3_) return fail("creating HTTP/3 connection failed");
  auto ctrl = conn_.openUniStream();
  auto qenc = conn_.openUniStream();
  auto qdec = conn_.openUniStream();
  if (!ctrl || !qenc || !qdec) return fail("HTTP/3 needs three unidirectional streams");
  if (int rv = nghttp3_conn_bind_control_stream(h3_, *ctrl); rv != 0) return fail(h3Error("binding control stream", rv));
  if (int rv = nghttp3_conn_bind_qpack_streams(h3_, *qenc, *qdec); rv != 0) {
    return fail(h3Error("binding QPACK streams", rv));
  }
  shim_.setControlStream(*ctrl);
  conn_.scheduleWrite();
  return {};
}

std::shared_ptr<StreamState> Session::add(std::int64_t id) {
  // Unread body bytes never exceed the stream's receive window.
  std::size_t rxCap = std::max<std::size_t>(conn_.config().maxStreamWindow, conn_.config().streamWindow);
  auto st = std::make_shared<StreamState>(id, rxCap, options_.context, conn_.executor());
  streams_[id] = st;
  return st;
}

std::shared_ptr<StreamState> Session::find(std::int64_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

Status Session::onStreamData(std::int64_t id, std::span<const std::uint8_t> data, bool fin) {
  if (!h3_) return fail("HTTP/3 not started");
  bool peerStream = options_.server ? (id & 1) == 0 : (id & 1) == 1;
  if (peerStream && (id & 2)) {
    bool had = shim_.peer().has_value();
    if (auto s = shim_.incoming(id, data); !s) return fatal(shim_.errorCode(), s.error());
    if (!had && shim_.peer()) {
      // RFC 9297 2.1.1: H3_DATAGRAM=1 needs QUIC datagram support.
      if (shim_.peer()->h3Datagram() && !conn_.peerSupportsDatagrams()) {
        return fatal(kH3SettingsError, Error::make("H3_DATAGRAM without QUIC datagrams"));
      }
      conn_.changed().notify();
    }
  }
  nghttp3_ssize n = nghttp3_conn_read_stream(h3_, id, data.data(), data.size(), fin ? 1 : 0);
  if (n < 0) {
    return fatal(nghttp3_err_infer_quic_app_error_code(static_cast<int>(n)),
                 h3Error("HTTP/3 stream error", static_cast<int>(n)));
  }
  conn_.consume(id, static_cast<std::size_t>(n));
  return {};
}

Status Session::onStreamAcked(std::int64_t id, std::uint64_t bytes) {
  std::uint64_t n = shim_.acked(id, bytes);
  if (n == 0) return {};
  if (int rv = nghttp3_conn_add_ack_offset(h3_, id, n); rv != 0) {
    return fatal(nghttp3_err_infer_quic_app_error_code(rv), h3Error("HTTP/3 acknowledgement", rv));
  }
  return {};
}

Status Session::onStreamClosed(std::int64_t id, std::optional<std::uint64_t> appError) {
  shim_.closed(id);
  blocked_.erase(id);
  int rv = nghttp3_conn_close_stream(h3_, id, appError.value_or(kH3NoError));
  if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND && nghttp3_err_is_fatal(rv)) {
    return fatal(nghttp3_err_infer_quic_app_error_code(rv), h3Error("HTTP/3 stream closed", rv));
  }
  if (rv == NGHTTP3_ERR_H3_CLOSED_CRITICAL_STREAM) {
    return fatal(0x104, Error::make("HTTP/3 critical stream closed"));
  }
  return {};
}

Status Session::onStreamReset(std::int64_t id, std::uint64_t) {
  if (auto st = find(id)) {
    if (!st->error) st->error = http::errs::streamClosed();
    st->ctx.cancel(st->error);
  }
  int rv = nghttp3_conn_shutdown_stream_read(h3_, id);
  if (rv != 0 && nghttp3_err_is_fatal(rv)) {
    return fatal(nghttp3_err_infer_quic_app_error_code(rv), h3Error("HTTP/3 stream reset", rv));
  }
  conn_.changed().notify();
  return {};
}

Status Session::onStopSending(std::int64_t id, std::uint64_t) {
  if (auto st = find(id)) {
    if (!st->error) st->error = http::errs::streamClosed();
    st->ctx.cancel(st->error);
  }
  nghttp3_conn_shutdown_stream_write(h3_, id);
  conn_.changed().notify();
  return {};
}

void Session::onWritable(std::int64_t id) {
  if (!h3_) return;
  if (id < 0) {
    for (std::int64_t b : blocked_) nghttp3_conn_unblock_stream(h3_, b);
    blocked_.clear();
  } else if (blocked_.erase(id)) {
    nghttp3_conn_unblock_stream(h3_, id);
  }
  conn_.changed().notify();
}

bool Session::datagramsNegotiated() const {
  return conn_.config().datagrams && shim_.peer() && shim_.peer()->h3Datagram() && conn_.peerSupportsDatagrams();
}

Status Session::onDatagram(std::span<const std::uint8_t> data) {
  if (!datagramsNegotiated()) {
    conn_.countReceivedDatagram(false);
    return {};
  }
  auto v = parseDatagram(data);
  if (!v) return fatal(kH3DatagramError, v.error());
  auto st = find(v->streamId);
  bool kept = st && !st->closed && !st->readClosed && st->dgrams.push(v->payload);
  if (st && !kept) ++st->dgramsDropped;
  conn_.countReceivedDatagram(kept);
  return {};
}

quic::Application::Pending Session::pending(std::span<ngtcp2_vec> vecs) {
  if (!h3_) return {};
  std::int64_t sid = -1;
  int fin = 0;
  nghttp3_ssize n = nghttp3_conn_writev_stream(h3_, &sid, &fin, reinterpret_cast<nghttp3_vec*>(vecs.data()),
                                               vecs.size());
  if (n < 0) {
    conn_.close(nghttp3_err_infer_quic_app_error_code(static_cast<int>(n)), "HTTP/3 write failed");
    return {};
  }
  if (sid < 0) return {};
  auto m = shim_.outgoing(sid, vecs.data(), static_cast<std::size_t>(n), vecs.size());
  if (!m) {
    conn_.close(kH3InternalError, m.error().text());
    return {};
  }
  return Pending{sid, *m, fin != 0};
}

Status Session::wrote(std::int64_t id, std::size_t bytes, bool) {
  std::size_t n = shim_.written(id, bytes);
  if (int rv = nghttp3_conn_add_write_offset(h3_, id, n); rv != 0) {
    return fatal(nghttp3_err_infer_quic_app_error_code(rv), h3Error("HTTP/3 write offset", rv));
  }
  return {};
}

void Session::blocked(std::int64_t id, bool shut) {
  if (!h3_) return;
  if (shut) {
    nghttp3_conn_shutdown_stream_write(h3_, id);
    return;
  }
  nghttp3_conn_block_stream(h3_, id);
  blocked_.insert(id);
}

void Session::onClosed(const Error& cause) {
  auto all = std::move(streams_);
  streams_.clear();
  for (auto& [id, st] : all) {
    st->closed = true;
    if (!st->error) st->error = cause;
    st->deadline.cancel();
    st->ctx.cancel(cause);
  }
  conn_.changed().notify();
}

asio::awaitable<Result<Settings>> Session::waitPeerSettings(Context ctx) {
  for (;;) {
    if (shim_.peer()) co_return *shim_.peer();
    if (conn_.closed()) co_return fail(conn_.context().cause());
    if (auto s = co_await conn_.changed().wait(ctx); !s) co_return fail(s.error());
  }
}

Result<std::shared_ptr<StreamState>> Session::submitRequest(const ClientRequest& req) {
  if (!h3_ || conn_.closed()) return fail(conn_.closed() ? conn_.context().cause() : Error::make("HTTP/3 not started"));
  auto id = conn_.openBidiStream();
  if (!id) return fail(id.error());
  auto st = add(*id);
  bool connect = req.method == "CONNECT";
  std::vector<nghttp3_nv> nva;
  nva.push_back(nv(":method", req.method));
  if (!connect || !req.protocol.empty()) {
    nva.push_back(nv(":scheme", req.scheme));
    nva.push_back(nv(":path", req.path));
  }
  nva.push_back(nv(":authority", req.authority));
  if (!req.protocol.empty()) nva.push_back(nv(":protocol", req.protocol));
  auto names = lowerNames(req.headers);
  for (std::size_t i = 0; i < names.size(); ++i) nva.push_back(nv(names[i], req.headers.fields()[i].value));
  nghttp3_data_reader dr{Callbacks::readData};
  bool body = req.hasBody || connect;
  int rv = nghttp3_conn_submit_request(h3_, *id, nva.data(), nva.size(), body ? &dr : nullptr, nullptr);
  if (rv != 0) {
    streams_.erase(*id);
    conn_.shutdownStream(*id, kH3InternalError);
    return fail(h3Error("submitting request", rv));
  }
  st->submitted = true;
  if (!body) st->txEnd = true;
  conn_.scheduleWrite();
  return st;
}

Status Session::submitResponse(StreamState& st, int status, const Headers& headers) {
  if (st.submitted) return {};
  if (st.closed || st.error) return fail(st.error ? st.error : http::errs::streamClosed());
  std::string code = std::to_string(status);
  std::vector<nghttp3_nv> nva;
  nva.push_back(nv(":status", code));
  auto names = lowerNames(headers);
  for (std::size_t i = 0; i < names.size(); ++i) nva.push_back(nv(names[i], headers.fields()[i].value));
  nghttp3_data_reader dr{Callbacks::readData};
  int rv = nghttp3_conn_submit_response(h3_, st.id, nva.data(), nva.size(), &dr);
  if (rv != 0) return fail(h3Error("submitting response", rv));
  st.submitted = true;
  conn_.scheduleWrite();
  return {};
}

void Session::resume(StreamState& st) {
  if (!h3_ || st.closed) return;
  nghttp3_conn_resume_stream(h3_, st.id);
  conn_.scheduleWrite();
}

void Session::abort(StreamState& st, std::uint64_t code, Error err) {
  if (!st.error) st.error = err;
  if (!st.closed && h3_) {
    nghttp3_conn_shutdown_stream_write(h3_, st.id);
    conn_.shutdownStream(st.id, code);
  }
  st.deadline.cancel();
  st.ctx.cancel(st.error);
  conn_.changed().notify();
}

void Session::consumed(StreamState& st, std::size_t n) {
  conn_.consume(st.id, n);
  conn_.scheduleWrite();
}

Status Session::sendDatagram(StreamState& st, std::span<const std::span<const std::uint8_t>> parts) {
  if (!datagramsNegotiated()) return fail(errs::datagramsDisabled());
  if (st.error) return fail(st.error);
  if (st.closed) return fail(http::errs::streamClosed());
  constexpr std::size_t kMaxParts = 8;
  if (parts.size() > kMaxParts) return fail("too many datagram parts");
  std::uint8_t prefix[8];
  std::size_t pl = putVarint(prefix, static_cast<std::uint64_t>(st.id) / 4);
  std::span<const std::uint8_t> all[kMaxParts + 1];
  all[0] = {prefix, pl};
  for (std::size_t i = 0; i < parts.size(); ++i) all[i + 1] = parts[i];
  return conn_.sendDatagram(std::span(all, parts.size() + 1));
}

std::size_t Session::maxDatagramSize(const StreamState& st) const {
  if (!datagramsNegotiated()) return 0;
  std::size_t max = conn_.maxDatagramSize();
  std::size_t pl = varintSize(static_cast<std::uint64_t>(st.id) / 4);
  return max > pl ? max - pl : 0;
}

void Session::armDeadline(const std::shared_ptr<StreamState>& st) {
  std::optional<std::chrono::steady_clock::time_point> at;
  for (auto d : {st->readDeadline, st->writeDeadline}) {
    if (d && (!at || *d < *at)) at = d;
  }
  if (!at) {
    st->deadline.cancel();
    return;
  }
  st->deadline.expires_at(*at);
  std::weak_ptr<StreamState> w = st;
  st->deadline.async_wait([this, w, conn = conn_.shared_from_this()](boost::system::error_code ec) {
    auto s = w.lock();
    if (ec || !s || s->closed) return;
    abort(*s, kH3RequestCancelled, http::errs::deadline());
  });
}

std::optional<Settings> peerSettings(const quic::Connection& conn) {
  Session* s = Session::of(conn);
  return s ? s->peerSettings() : std::nullopt;
}

asio::awaitable<Result<Settings>> waitPeerSettings(std::shared_ptr<quic::Connection> conn, Context ctx) {
  co_return co_await onLoop<Result<Settings>>(conn->executor(), [&]() -> asio::awaitable<Result<Settings>> {
    Session* s = Session::of(*conn);
    if (!s) co_return fail(conn->context().cause());
    co_return co_await s->waitPeerSettings(ctx);
  });
}

}  // namespace detail
}  // namespace marlevo::http::h3
