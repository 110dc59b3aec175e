#include "http/h2/session.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <nghttp2/nghttp2.h>

#include "http/http.hpp"

namespace marlevo::http::h2 {

namespace {

std::string lowerCopy(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

nghttp2_nv makeNV(std::string_view name, std::string_view value) {
  nghttp2_nv nv;
  nv.name = reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data()));
  nv.namelen = name.size();
  nv.value = reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data()));
  nv.valuelen = value.size();
  nv.flags = NGHTTP2_NV_FLAG_NONE;
  return nv;
}

Error streamError(std::uint32_t code) {
  if (code == NGHTTP2_NO_ERROR) return errs::streamClosed();
  return wrap(errs::streamClosed(), nghttp2_http2_strerror(code));
}

}  // namespace

bool connectionSpecific(std::string_view n) {
  return n == "connection" || n == "keep-alive" || n == "proxy-connection" || n == "transfer-encoding" ||
         n == "upgrade";
}

// ---- Stream ----------------------------------------------------------------

Stream::Stream(const std::shared_ptr<Session>& session) : session_(session) {}
Stream::~Stream() = default;

asio::awaitable<Result<std::size_t>> Stream::read(std::span<std::uint8_t> out) {
  if (out.empty()) co_return std::size_t{0};
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (bodyClosed_) co_return fail(errs::bodyClosed());
      if (!in_.empty()) {
        std::size_t n = in_.pop(out);
        bool post = false;
        if (!closed_) {
          unconsumed_ += n;
          if (!consumePosted_ && unconsumed_ >= kConsumeBatch) post = consumePosted_ = true;
        }
        lock.unlock();
        if (post) postConsume();
        co_return n;
      }
      if (inErr_) co_return fail(inErr_);
      if (inEnd_) co_return fail(marlevo::errs::eof());
    }
    co_await parkUntil(mu_, reader_, [&] { return bodyClosed_ || !in_.empty() || inErr_ || inEnd_; });
  }
}

std::size_t Stream::buffered() const {
  std::lock_guard lock(mu_);
  return bodyClosed_ ? 0 : in_.size();
}

void Stream::closeBody() {
  bool post = false;
  {
    std::lock_guard lock(mu_);
    if (bodyClosed_) return;
    bodyClosed_ = true;
    if (!closed_) unconsumed_ += in_.size();
    in_.clear();
    if (!closed_ && unconsumed_ > 0 && !consumePosted_) post = consumePosted_ = true;
    reader_.resume();
  }
  if (post) postConsume();
}

void Stream::postConsume() {
  auto session = session_.lock();
  if (!session) return;
  session->post([self = shared_from_this()](Session& s) {
    std::size_t n;
    {
      std::lock_guard lock(self->mu_);
      n = self->unconsumed_;
      self->unconsumed_ = 0;
      self->consumePosted_ = false;
      if (self->closed_) n = 0;
    }
    if (n > 0) s.consume(*self, n);
  });
}

asio::awaitable<Result<std::size_t>> Stream::write(std::span<const std::uint8_t> data) {
  {
    std::lock_guard lock(mu_);
    if (outErr_) co_return fail(outErr_);
    if (outEnd_) co_return fail(errs::streamClosed());
    if (data.empty()) co_return std::size_t{0};
    outData_ = data.data();
    outLen_ = data.size();
    outOff_ = 0;
  }
  if (auto session = session_.lock()) {
    session->post([self = shared_from_this()](Session& s) { s.resumeData(*self); });
  }
  co_await parkUntil(mu_, writer_, [&] { return outData_ == nullptr || outErr_; });
  std::lock_guard lock(mu_);
  if (outData_ != nullptr) {
    // Failed before the transport took everything; the connection loop
    // never holds a partly taken span across a turn, so dropping it is safe.
    outData_ = nullptr;
    co_return fail(outErr_);
  }
  co_return data.size();
}

void Stream::endWrite() {
  {
    std::lock_guard lock(mu_);
    if (outEnd_) return;
    outEnd_ = true;
  }
  if (auto session = session_.lock()) {
    session->post([self = shared_from_this()](Session& s) { s.resumeData(*self); });
  }
}

void Stream::reset(Error cause, std::uint32_t code) {
  auto session = session_.lock();
  if (!session) {
    failAll(cause);
    return;
  }
  session->post([self = shared_from_this(), cause = std::move(cause), code](Session& s) {
    bool wasClosed;
    {
      std::lock_guard lock(self->mu_);
      wasClosed = self->closed_;
    }
    self->failAll(cause);
    if (!wasClosed && self->id_ > 0) {
      nghttp2_submit_rst_stream(s.ng_, NGHTTP2_FLAG_NONE, self->id_, code);
      s.wake();
    }
  });
}

asio::awaitable<Status> Stream::awaitHeadersSent() {
  {
    // The usual case once a response is under way: no trip through the loop.
    std::lock_guard lock(mu_);
    if (outErr_) co_return fail(outErr_);
    if (headersSent_) co_return Status{};
  }
  co_await parkUntil(mu_, writer_, [&] { return headersSent_ || outErr_; });
  std::lock_guard lock(mu_);
  if (!headersSent_) co_return fail(outErr_);
  if (outErr_) co_return fail(outErr_);
  co_return Status{};
}

asio::awaitable<Status> Stream::awaitHead() {
  co_await parkUntil(mu_, headWaiter_, [&] { return headReady_ || headErr_; });
  std::lock_guard lock(mu_);
  if (!headReady_) co_return fail(headErr_);
  co_return Status{};
}

Error Stream::writeError() const {
  std::lock_guard lock(mu_);
  return outErr_;
}

bool Stream::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void Stream::armDeadline(bool read, std::optional<std::chrono::steady_clock::time_point> at) {
  std::unique_ptr<asio::steady_timer>& timer = read ? readTimer_ : writeTimer_;
  if (timer) timer->cancel();
  if (!at) return;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
  }
  auto session = session_.lock();
  if (!session) return;
  if (!timer) timer = std::make_unique<asio::steady_timer>(session->executor());
  timer->expires_at(*at);
  timer->async_wait([weak = weak_from_this(), read](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->expire(read);
  });
}

void Stream::expire(bool read) {
  bool act;
  {
    std::lock_guard lock(mu_);
    act = !closed_ && (read ? !inEnd_ && !inErr_ : !outDone_ && !outErr_);
  }
  if (!act) return;
  failAll(errs::deadline());
  auto session = session_.lock();
  if (session && !session->closed_) {
    // A drain that ran out of time, unless its bytes already did.
    if (draining_ && *draining_ == 0) return;
    nghttp2_submit_rst_stream(session->ng_, NGHTTP2_FLAG_NONE, id_, draining_ ? NGHTTP2_NO_ERROR : NGHTTP2_INTERNAL_ERROR);
    session->wake();
  }
}

void Stream::cancelTimers() {
  if (readTimer_) readTimer_->cancel();
  if (writeTimer_) writeTimer_->cancel();
}

void Stream::failAll(const Error& cause) {
  std::lock_guard lock(mu_);
  if (!inEnd_ && !inErr_) {
    inErr_ = cause;
    in_.clear();
  }
  if (!outDone_ && !outErr_) outErr_ = cause;
  if (!headReady_ && !headErr_) headErr_ = cause;
  reader_.resume();
  writer_.resume();
  headWaiter_.resume();
}

// ---- Session callbacks ------------------------------------------------------

struct Session::Callbacks {
  static Session& self(void* user) { return *static_cast<Session*>(user); }
  static Stream* stream(nghttp2_session* ng, std::int32_t id) {
    return static_cast<Stream*>(nghttp2_session_get_stream_user_data(ng, id));
  }

  static ssize_t send(nghttp2_session*, const std::uint8_t* data, std::size_t len, int, void* user) {
    Session& s = self(user);
    if (!s.out_ || s.out_->size() >= kOutputHighWater) return NGHTTP2_ERR_WOULDBLOCK;
    s.out_->insert(s.out_->end(), data, data + len);
    return static_cast<ssize_t>(len);
  }

  // Never refuses: a committed frame must go out in the same turn, because
  // the writer may drop its span as soon as the loop moves on.
  static int sendData(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd, std::size_t length,
                      nghttp2_data_source* source, void* user) {
    Session& s = self(user);
    auto* st = static_cast<Stream*>(source->ptr);
    std::vector<std::uint8_t>& out = *s.out_;
    std::size_t pad = frame->data.padlen;
    std::size_t at = out.size();
    out.resize(at + 9 + (pad > 0 ? 1 : 0) + length + (pad > 1 ? pad - 1 : 0));
    std::uint8_t* p = out.data() + at;
    std::memcpy(p, framehd, 9);
    p += 9;
    if (pad > 0) *p++ = static_cast<std::uint8_t>(pad - 1);
    std::lock_guard lock(st->mu_);
    if (!st->outData_ || st->outLen_ - st->outOff_ < length) return NGHTTP2_ERR_CALLBACK_FAILURE;
    std::memcpy(p, st->outData_ + st->outOff_, length);
    p += length;
    if (pad > 1) std::memset(p, 0, pad - 1);
    st->outOff_ += length;
    if (st->outOff_ == st->outLen_) {
      st->outData_ = nullptr;
      st->writer_.resume();
    }
    return 0;
  }

  static ssize_t readData(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t length, std::uint32_t* flags,
                          nghttp2_data_source* source, void*) {
    auto* st = static_cast<Stream*>(source->ptr);
    std::lock_guard lock(st->mu_);
    if (st->outErr_) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (st->outData_) {
      std::size_t n = std::min(length, st->outLen_ - st->outOff_);
      *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
      return static_cast<ssize_t>(n);
    }
    if (st->outEnd_) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    st->deferred_ = true;
    return NGHTTP2_ERR_DEFERRED;
  }

  static int beginHeaders(nghttp2_session* ng, const nghttp2_frame* frame, void* user) {
    Session& s = self(user);
    if (s.role_ != Role::server || frame->hd.type != NGHTTP2_HEADERS ||
        frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
      return 0;
    }
    auto st = std::make_shared<Stream>(s.shared_from_this());
    st->id_ = frame->hd.stream_id;
    nghttp2_session_set_stream_user_data(ng, st->id_, st.get());
    s.streams_[st->id_] = std::move(st);
    return 0;
  }

  static int header(nghttp2_session* ng, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                    const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    Session& s = self(user);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    // Trailers carry nothing this system reads.
    if (frame->headers.cat == NGHTTP2_HCAT_HEADERS) return 0;
    Stream* st = stream(ng, frame->hd.stream_id);
    if (!st) return 0;
    Stream::Head& h = st->head_;
    if (h.tooLarge) return 0;
    h.bytes += namelen + valuelen + 32;
    if (h.bytes > s.settings_.maxHeaderListBytes) {
      h.tooLarge = true;
      h.fields.clear();
      if (s.role_ == Role::client) {
        {
          std::lock_guard lock(st->mu_);
          if (!st->headErr_) st->headErr_ = errs::headersTooLarge();
        }
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      }
      return 0;
    }
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (!n.empty() && n[0] == ':') {
      if (n == ":method") h.method = v;
      else if (n == ":path") h.path = v;
      else if (n == ":scheme") h.scheme = v;
      else if (n == ":authority") h.authority = v;
      else if (n == ":protocol") h.protocol = v;
      else if (n == ":status") {
        int code = 0;
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), code);
        h.status = (ec == std::errc() && p == v.data() + v.size()) ? code : 0;
      }
      return 0;
    }
    h.fields.add(n, v);
    return 0;
  }

  static void endInput(Stream& st) {
    {
      std::lock_guard lock(st.mu_);
      st.inEnd_ = true;
      st.reader_.resume();
    }
    // The body is complete: its read deadline no longer matters.
    if (st.readTimer_) st.readTimer_->cancel();
  }

  static int frameRecv(nghttp2_session* ng, const nghttp2_frame* frame, void* user) {
    Session& s = self(user);
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS: {
        Stream* st = stream(ng, frame->hd.stream_id);
        if (!st) return 0;
        bool end = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
        if (s.role_ == Role::server) {
          if (end) endInput(*st);
          if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
          auto it = s.streams_.find(st->id_);
          if (it == s.streams_.end()) return 0;
          if (st->head_.tooLarge) {
            s.submitResponse(it->second, 431, Headers{}, false);
            return 0;
          }
          if (s.hooks_.onRequest) s.hooks_.onRequest(it->second);
          return 0;
        }
        if (frame->headers.cat == NGHTTP2_HCAT_RESPONSE) {
          int code = st->head_.status;
          if (code >= 100 && code < 200 && code != 101) {
            // An interim response; the final one follows.
            st->head_ = Stream::Head{};
          } else {
            std::lock_guard lock(st->mu_);
            if (!st->headErr_) st->headReady_ = true;
            st->headWaiter_.resume();
          }
        }
        if (end) endInput(*st);
        return 0;
      }
      case NGHTTP2_DATA: {
        if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
          if (frame->hd.length == 0) s.idleFrame();
          return 0;
        }
        if (Stream* st = stream(ng, frame->hd.stream_id)) endInput(*st);
        return 0;
      }
      case NGHTTP2_PRIORITY:
        s.idleFrame();
        return 0;
      case NGHTTP2_WINDOW_UPDATE:
        if (std::uint32_t(frame->window_update.window_size_increment) < kSmallWindowUpdate) s.idleFrame();
        return 0;
      case NGHTTP2_PING:
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) && s.hooks_.onPingAck) s.hooks_.onPingAck();
        return 0;
      default:
        return 0;
    }
  }

  static int dataChunk(nghttp2_session* ng, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                       void* user) {
    Stream* st = stream(ng, id);
    bool drop = true;
    if (st && !st->draining_) {
      std::lock_guard lock(st->mu_);
      if (!st->bodyClosed_ && !st->inErr_) {
        st->in_.append({data, len});
        st->reader_.resume();
        drop = false;
      }
    }
    if (drop) nghttp2_session_consume(ng, id, len);
    if (st && st->draining_ && *st->draining_ > 0) {
      *st->draining_ -= std::min(*st->draining_, len);
      if (*st->draining_ == 0) nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
    }
    (void)user;
    return 0;
  }

  static int frameSend(nghttp2_session* ng, const nghttp2_frame* frame, void* user) {
    Session& s = self(user);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Stream* st = stream(ng, frame->hd.stream_id);
    if (!st) return 0;
    bool end = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
    {
      std::lock_guard lock(st->mu_);
      if (frame->hd.type == NGHTTP2_HEADERS && !st->headersSent_) {
        st->headersSent_ = true;
        st->writer_.resume();
      }
      if (end) st->outDone_ = true;
    }
    // A response that ends while the request body is still coming: the rest
    // is read and dropped for a while, so that a client that sends its body
    // only after its headers (curl 7.88 does) reads the answer before the
    // stream ends; past either bound it is told to stop (RST_STREAM
    // NO_ERROR, as for an early response).
    if (end && s.role_ == Role::server && !nghttp2_session_get_stream_remote_close(ng, st->id_)) {
      st->draining_ = kDrainBytes;
      st->armDeadline(true, std::chrono::steady_clock::now() + kDrainTime);
    }
    return 0;
  }

  static int frameNotSend(nghttp2_session* ng, const nghttp2_frame* frame, int, void* user) {
    Session& s = self(user);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    Stream* st = stream(ng, frame->hd.stream_id);
    if (!st) return 0;
    auto keep = st->shared_from_this();
    nghttp2_session_set_stream_user_data(ng, frame->hd.stream_id, nullptr);
    s.finishStream(*st, NGHTTP2_REFUSED_STREAM);
    s.streams_.erase(frame->hd.stream_id);
    return 0;
  }

  static int streamClose(nghttp2_session* ng, std::int32_t id, std::uint32_t code, void* user) {
    Session& s = self(user);
    Stream* st = stream(ng, id);
    if (!st) return 0;
    auto keep = st->shared_from_this();
    nghttp2_session_set_stream_user_data(ng, id, nullptr);
    s.finishStream(*st, code);
    s.streams_.erase(id);
    return 0;
  }
};

// ---- Session ----------------------------------------------------------------

Session::Session(Role role, asio::any_io_executor executor, Settings settings, Hooks hooks)
    : role_(role), executor_(std::move(executor)), settings_(settings), hooks_(std::move(hooks)) {}

Session::~Session() {
  // Whoever still holds a stream must not wait for ever.
  close(errs::streamClosed());
  if (ng_) nghttp2_session_del(ng_);
}

Result<std::shared_ptr<Session>> Session::make(Role role, asio::any_io_executor executor, Settings settings,
                                               Hooks hooks) {
  std::shared_ptr<Session> s(new Session(role, std::move(executor), settings, std::move(hooks)));
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return fail("http2: out of memory");
  nghttp2_session_callbacks_set_send_callback(cbs, &Callbacks::send);
  nghttp2_session_callbacks_set_send_data_callback(cbs, &Callbacks::sendData);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Callbacks::beginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Callbacks::header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Callbacks::frameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Callbacks::dataChunk);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &Callbacks::frameSend);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(cbs, &Callbacks::frameNotSend);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Callbacks::streamClose);
  nghttp2_option* opt = nullptr;
  if (nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cbs);
    return fail("http2: out of memory");
  }
  // Window updates follow what readers take, not what arrived.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  int rv = role == Role::server ? nghttp2_session_server_new2(&s->ng_, cbs, s.get(), opt)
                                : nghttp2_session_client_new2(&s->ng_, cbs, s.get(), opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return fail(std::string("http2: ") + nghttp2_strerror(rv));
  if (auto st = s->start(); !st) return fail(st.error());
  return s;
}

Status Session::start() {
  std::vector<nghttp2_settings_entry> iv;
  iv.push_back({NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, settings_.maxConcurrentStreams});
  iv.push_back({NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(settings_.streamWindow)});
  iv.push_back({NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(settings_.maxHeaderListBytes)});
  if (role_ == Role::client) iv.push_back({NGHTTP2_SETTINGS_ENABLE_PUSH, 0});
  int rv = nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, iv.data(), iv.size());
  if (rv != 0) return fail(std::string("http2: ") + nghttp2_strerror(rv));
  if (settings_.connectionWindow > NGHTTP2_INITIAL_CONNECTION_WINDOW_SIZE) {
    rv = nghttp2_session_set_local_window_size(ng_, NGHTTP2_FLAG_NONE, 0, settings_.connectionWindow);
    if (rv != 0) return fail(std::string("http2: ") + nghttp2_strerror(rv));
  }
  return {};
}

Status Session::receive(std::span<const std::uint8_t> data) {
  if (closed_) return fail(errs::streamClosed());
  busy_ = true;
  ssize_t rv = nghttp2_session_mem_recv(ng_, data.data(), data.size());
  busy_ = false;
  if (rv < 0) return fail(std::string("http2: ") + nghttp2_strerror(static_cast<int>(rv)));
  wake();
  return {};
}

Status Session::produce(std::vector<std::uint8_t>& out) {
  if (closed_) return {};
  out_ = &out;
  busy_ = true;
  int rv = nghttp2_session_send(ng_);
  busy_ = false;
  out_ = nullptr;
  if (rv != 0) return fail(std::string("http2: ") + nghttp2_strerror(rv));
  return {};
}

bool Session::wantsWrite() const { return !closed_ && nghttp2_session_want_write(ng_); }

bool Session::wantsIO() const {
  return !closed_ && (nghttp2_session_want_read(ng_) || nghttp2_session_want_write(ng_));
}

void Session::submitPing() {
  if (closed_) return;
  nghttp2_submit_ping(ng_, NGHTTP2_FLAG_NONE, nullptr);
  wake();
}

void Session::idleFrame() {
  auto now = std::chrono::steady_clock::now();
  if (now - idleSecond_ >= std::chrono::seconds(1)) {
    idleSecond_ = now;
    idleFrames_ = 0;
  }
  if (++idleFrames_ == kMaxIdleFramesPerSecond + 1) goAway(NGHTTP2_ENHANCE_YOUR_CALM);
}

void Session::goAway(std::uint32_t code) {
  if (closed_) return;
  nghttp2_session_terminate_session(ng_, code);
  wake();
}

void Session::close(const Error& cause) {
  if (closed_) return;
  closed_ = true;
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, st] : streams) {
    {
      std::lock_guard lock(st->mu_);
      st->closed_ = true;
    }
    st->cancelTimers();
    st->failAll(cause);
    if (st->onClose) st->onClose();
  }
}

void Session::consume(Stream& s, std::size_t n) {
  if (closed_) return;
  nghttp2_session_consume(ng_, s.id_, n);
  wake();
}

void Session::finishStream(Stream& s, std::uint32_t code) {
  std::size_t credit;
  {
    std::lock_guard lock(s.mu_);
    if (s.closed_) return;
    s.closed_ = true;
    bool complete = s.inEnd_ && code == NGHTTP2_NO_ERROR;
    if (!complete && !s.inEnd_) s.in_.clear();
    credit = s.unconsumed_ + s.in_.size();
    s.unconsumed_ = 0;
  }
  // The stream's window is gone; what it still buffers is credited to the
  // connection now, so a reader that never comes back cannot stall it.
  if (credit > 0) nghttp2_session_consume_connection(ng_, credit);
  s.cancelTimers();
  s.failAll(streamError(code));
  if (s.onClose) s.onClose();
}

void Session::resumeData(Stream& s) {
  if (s.deferred_ && s.id_ > 0) {
    s.deferred_ = false;
    nghttp2_session_resume_data(ng_, s.id_);
  }
  wake();
}

void Session::wake() {
  // Inside nghttp2 the driver may not call back in; receive() and produce()
  // wake it once they return.
  if (busy_ || closed_) return;
  if (hooks_.onOutput) hooks_.onOutput();
}

Result<std::shared_ptr<Stream>> Session::submitRequest(const RequestHead& head) {
  if (closed_) return fail(errs::streamClosed());
  std::vector<std::string> names;
  names.reserve(head.fields.size());
  std::vector<nghttp2_nv> nva;
  nva.reserve(head.fields.size() + 4);
  nva.push_back(makeNV(":method", head.method));
  nva.push_back(makeNV(":scheme", head.scheme));
  nva.push_back(makeNV(":authority", head.authority));
  nva.push_back(makeNV(":path", head.path));
  for (const Field& f : head.fields.fields()) {
    names.push_back(lowerCopy(f.name));
    if (connectionSpecific(names.back()) || names.back() == "host") continue;
    nva.push_back(makeNV(names.back(), f.value));
  }
  auto st = std::make_shared<Stream>(shared_from_this());
  nghttp2_data_provider prd;
  prd.source.ptr = st.get();
  prd.read_callback = &Callbacks::readData;
  std::int32_t id =
      nghttp2_submit_request(ng_, nullptr, nva.data(), nva.size(), head.hasBody ? &prd : nullptr, st.get());
  if (id < 0) return fail(std::string("http2: ") + nghttp2_strerror(id));
  st->id_ = id;
  if (!head.hasBody) {
    std::lock_guard lock(st->mu_);
    st->outEnd_ = true;
  }
  streams_[id] = st;
  wake();
  return st;
}

void Session::submitResponse(const std::shared_ptr<Stream>& stream, int status, const Headers& fields,
                             bool hasBody) {
  if (closed_) return;
  Stream& s = *stream;
  {
    std::lock_guard lock(s.mu_);
    if (s.closed_) return;
  }
  std::string code = std::to_string(status);
  std::vector<std::string> names;
  names.reserve(fields.size());
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size() + 1);
  nva.push_back(makeNV(":status", code));
  for (const Field& f : fields.fields()) {
    names.push_back(lowerCopy(f.name));
    if (connectionSpecific(names.back())) continue;
    nva.push_back(makeNV(names.back(), f.value));
  }
  nghttp2_data_provider prd;
  prd.source.ptr = &s;
  prd.read_callback = &Callbacks::readData;
  int rv = nghttp2_submit_response(ng_, s.id_, nva.data(), nva.size(), hasBody ? &prd : nullptr);
  if (rv != 0) {
    s.failAll(errs::streamClosed());
    nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, s.id_, NGHTTP2_INTERNAL_ERROR);
  }
  wake();
}

}  // namespace marlevo::http::h2
