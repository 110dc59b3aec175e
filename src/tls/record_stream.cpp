#include "tls/record_stream.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "core/spare_buffer.hpp"
#include "tls/errors.hpp"

namespace marlevo::tls {

namespace {

// What one socket read takes at most, and the first receive buffer: reads
// that fill it double it up to the most.
constexpr std::size_t kReadBuffer = 256 * 1024;
constexpr std::size_t kFirstReadBuffer = 16 * 1024;
// Sealed-records buffers up to this size stay between writes; larger ones
// (a batch's) are let go once it has left.
constexpr std::size_t kWriteKeep = 4 * 1024;
// TLS 1.3 record overhead: header, tag and content type per 16 KiB.
constexpr std::size_t kRecordOverhead = 5 + 16 + 1;
constexpr std::size_t kRecordPayload = 16 * 1024;

}  // namespace

// The two BIOs the SSL reads from and writes to: the receive buffer and the
// sealed-records buffer of the stream.
struct RecordStream::Bio {
  static RecordStream* self(BIO* b) { return static_cast<RecordStream*>(BIO_get_data(b)); }

  static int read(BIO* b, char* out, int len) {
    RecordStream* s = self(b);
    BIO_clear_retry_flags(b);
    std::size_t have = s->inEnd_ - s->inStart_;
    if (have == 0) {
      if (s->eof_) return 0;
      BIO_set_retry_read(b);
      return -1;
    }
    std::size_t n = std::min(have, std::size_t(len));
    std::memcpy(out, s->in_.get() + s->inStart_, n);
    s->inStart_ += n;
    return int(n);
  }

  static int write(BIO* b, const char* in, int len) {
    RecordStream* s = self(b);
    BIO_clear_retry_flags(b);
    auto* p = reinterpret_cast<const std::uint8_t*>(in);
    s->out_.insert(s->out_.end(), p, p + len);
    return len;
  }

  static long ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

  static int create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
  }

  static const BIO_METHOD* method() {
    static const BIO_METHOD* m = [] {
      BIO_METHOD* mm = BIO_meth_new(BIO_TYPE_NONE, "marlevo record stream");
      BIO_meth_set_read(mm, &read);
      BIO_meth_set_write(mm, &write);
      BIO_meth_set_ctrl(mm, &ctrl);
      BIO_meth_set_create(mm, &create);
      return mm;
    }();
    return m;
  }

  static BIO* make(RecordStream* s) {
    BIO* b = BIO_new(method());
    if (b) BIO_set_data(b, s);
    return b;
  }
};

Result<std::unique_ptr<RecordStream>> RecordStream::server(const ServerContext& ctx, asio::ip::tcp::socket socket) {
  auto ssl = ctx.newSession();
  if (!ssl) return fail(ssl.error());
  SSL_set_accept_state(ssl->get());
  return std::make_unique<RecordStream>(Private{}, std::move(socket), std::move(*ssl));
}

Result<std::unique_ptr<RecordStream>> RecordStream::client(const ClientContext& ctx, asio::ip::tcp::socket socket,
                                                           std::string_view serverName,
                                                           std::span<const std::uint8_t> echConfigList) {
  auto ssl = ctx.newSession(serverName, echConfigList);
  if (!ssl) return fail(ssl.error());
  SSL_set_connect_state(ssl->get());
  return std::make_unique<RecordStream>(Private{}, std::move(socket), std::move(*ssl));
}

RecordStream::RecordStream(Private, asio::ip::tcp::socket socket, SslPtr ssl)
    : socket_(std::move(socket)), ssl_(std::move(ssl)), readSize_(kFirstReadBuffer) {
  SSL_set0_rbio(ssl_.get(), Bio::make(this));
  SSL_set0_wbio(ssl_.get(), Bio::make(this));
}

RecordStream::~RecordStream() = default;

boost::system::error_code RecordStream::sslError(int ret) {
  int err = SSL_get_error(ssl_.get(), ret);
  if (err == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  std::uint32_t code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) {
    if (eof_) return asio::ssl::error::stream_truncated;
    return asio::error::connection_aborted;
  }
  return boost::system::error_code(int(code), asio::error::get_ssl_category());
}

asio::awaitable<boost::system::error_code> RecordStream::flush() {
  while (!out_.empty()) {
    std::swap(out_, sending_);
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(sending_), asio::as_tuple(asio::use_awaitable));
    (void)n;
    sending_.clear();
    if (ec) co_return ec;
  }
  if (sending_.capacity() > kWriteKeep) SpareVector::give(sending_);
  if (out_.capacity() > kWriteKeep) SpareVector::give(out_);
  co_return boost::system::error_code{};
}

namespace {
struct ReceiveBlock {};
}  // namespace

void RecordStream::releaseIdle() {
  if (inStart_ != inEnd_ || !drained_) return;
  SpareBlock<ReceiveBlock>::give(std::move(in_), inSize_);
  inSize_ = inStart_ = inEnd_ = 0;
}

asio::awaitable<boost::system::error_code> RecordStream::waitReadable() {
  if (inStart_ < inEnd_ || eof_ || SSL_pending(ssl_.get()) > 0 || !drained_) co_return boost::system::error_code{};
  releaseIdle();
  auto [ec] = co_await socket_.async_wait(asio::ip::tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<boost::system::error_code> RecordStream::fill() {
  if (inStart_ == inEnd_) {
    inStart_ = inEnd_ = 0;
    if (drained_) {
      // Nothing waits to be opened and the socket had no more: wait for the
      // peer without a buffer.
      releaseIdle();
      auto [ec] = co_await socket_.async_wait(asio::ip::tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return ec;
    }
  }
  if (!in_ || (inStart_ == 0 && inEnd_ == 0 && inSize_ < readSize_)) {
    SpareBlock<ReceiveBlock>::give(std::move(in_), inSize_);
    in_ = SpareBlock<ReceiveBlock>::take(readSize_);
    inSize_ = readSize_;
  }
  if (inEnd_ == inSize_) {
    std::memmove(in_.get(), in_.get() + inStart_, inEnd_ - inStart_);
    inEnd_ -= inStart_;
    inStart_ = 0;
  }
  std::size_t space = inSize_ - inEnd_;
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(in_.get() + inEnd_, space), asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::eof) {
    // The TLS layer tells a clean close from a cut one.
    eof_ = true;
    co_return boost::system::error_code{};
  }
  if (ec) co_return ec;
  inEnd_ += n;
  drained_ = n < space;
  if (!drained_ && readSize_ < kReadBuffer) readSize_ *= 2;
  co_return boost::system::error_code{};
}

asio::awaitable<Status> RecordStream::handshake(const Context& ctx, std::chrono::steady_clock::duration limit) {
  Context bounded = ctx.withTimeout(limit);
  // The deadline or the caller's end closes nothing: it cancels the socket's
  // wait, which ends the loop below. Only while the handshake runs: the
  // flag, cleared on the loop before we return, keeps a late cancel off the
  // connection's first read (and off a stream already gone).
  auto active = std::make_shared<bool>(true);
  struct Done {
    std::shared_ptr<bool> active;
    ~Done() { *active = false; }
  } done{active};
  Registration cancel = bounded.onDone([this, active, ex = get_executor()] {
    asio::post(ex, [this, active] {
      if (!*active) return;
      boost::system::error_code ignored;
      socket_.cancel(ignored);
    });
  });
  auto failed = [&](Error e) -> Status {
    if (ctx.done()) return fail(ctx.cause());
    if (bounded.done()) return fail(errs::handshakeTimeout());
    return fail(std::move(e));
  };
  for (;;) {
    int r = SSL_do_handshake(ssl_.get());
    int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), r);
    // Every flight goes out before we wait for the peer's (the last one
    // too, the client's Finished).
    if (!out_.empty()) {
      co_await writeMu_.lock();
      AsyncLockGuard unlock(writeMu_);
      if (auto ec = co_await flush(); ec) co_return failed(join(errs::handshake(), Error::fromSystem(ec)));
    }
    if (r == 1) break;
    if (err == SSL_ERROR_WANT_READ && !eof_) {
      if (bounded.done()) co_return failed(errs::handshakeTimeout());
      if (auto ec = co_await fill(); ec) co_return failed(join(errs::handshake(), Error::fromSystem(ec)));
      continue;
    }
    std::uint32_t code = ERR_get_error();
    ERR_clear_error();
    if (code != 0) co_return failed(handshakeError(ssl_.get(), code));
    co_return failed(wrap(errs::handshake(), "connection closed by peer"));
  }
  cancel.reset();
  releaseIdle();
  if (ctx.done()) co_return fail(ctx.cause());
  co_return finishHandshake(ssl_.get());
}

asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> RecordStream::readSome(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  for (;;) {
    // As many records as the socket has brought, into the caller's buffer.
    while (got < out.size()) {
      int n = SSL_read(ssl_.get(), out.data() + got, int(std::min<std::size_t>(out.size() - got, INT32_MAX)));
      if (n > 0) {
        got += std::size_t(n);
        continue;
      }
      int err = SSL_get_error(ssl_.get(), n);
      if (err == SSL_ERROR_WANT_READ && !eof_) break;
      if (got > 0) break;  // the error comes with the next read
      co_return std::tuple{sslError(n), std::size_t{0}};
    }
    // A record the TLS layer wrote while reading (a key update's answer).
    if (!out_.empty() && writeMu_.tryLock()) {
      AsyncLockGuard unlock(writeMu_);
      if (auto ec = co_await flush(); ec) co_return std::tuple{ec, got};
    }
    if (got > 0) co_return std::tuple{boost::system::error_code{}, got};
    if (auto ec = co_await fill(); ec) co_return std::tuple{ec, std::size_t{0}};
  }
}

asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> RecordStream::writeAll(
    std::span<const std::uint8_t> data) {
  co_await writeMu_.lock();
  AsyncLockGuard unlock(writeMu_);
  // One allocation for the whole batch of records (the loop's spare when
  // it is large enough).
  std::size_t need = out_.size() + data.size() + (data.size() / kRecordPayload + 1) * kRecordOverhead;
  SpareVector::take(out_, need);
  out_.reserve(need);
  std::size_t done = 0;
  while (done < data.size()) {
    int n = SSL_write(ssl_.get(), data.data() + done, int(std::min<std::size_t>(data.size() - done, INT32_MAX)));
    if (n <= 0) co_return std::tuple{sslError(n), done};
    done += std::size_t(n);
  }
  if (auto ec = co_await flush(); ec) co_return std::tuple{ec, std::size_t{0}};
  co_return std::tuple{boost::system::error_code{}, data.size()};
}

}  // namespace marlevo::tls
