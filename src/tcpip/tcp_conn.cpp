// TCP over the stack: connections (reads and writes in place in the
// engine's rings), held passive opens and their decision, active opens.

#include <algorithm>
#include <cstring>

#include <boost/asio/post.hpp>

#include "tcpip/stack.hpp"
#include "tcpip/stack_core.hpp"

namespace marlevo::tcpip {

namespace {
Error reasonError(CloseReason r) {
  switch (r) {
    case CloseReason::reset:
      return errs::reset();
    case CloseReason::refused:
      return errs::refused();
    case CloseReason::timedOut:
      return errs::timedOut();
    case CloseReason::normal:
      return marlevo::errs::eof();
    default:
      return marlevo::errs::closed();
  }
}
}  // namespace

// --- Connection state.

void ConnState::onEvents(std::uint8_t events, CloseReason r) {
  if (events & kEstablished) established = true;
  if (events & kClosed) {
    gone = true;
    reason = r;
  }
  if (events & (kReadable | kClosed)) reader.wake();
  if (events & (kWritable | kClosed)) writer.wake();
  if (events & (kEstablished | kClosed)) opener.wake();
}

Error ConnState::failure() const {
  if (closed) return marlevo::errs::closed();
  if (gone) return reasonError(reason);
  return {};
}

void ConnState::close(bool reset) {
  if (closed) return;
  closed = true;
  StackCore& c = *core;
  c.conns.erase(this);
  if (reset) c.engine->abort(id);
  else c.engine->close(id, StackCore::now());
  reader.wake();
  writer.wake();
  opener.wake();
  c.scheduleFlush();
}

// --- TCPConn.

TCPConn::~TCPConn() { s_->close(false); }

AddrPort TCPConn::LocalAddress() const { return s_->tuple.localAddrPort(); }
AddrPort TCPConn::RemoteAddress() const { return s_->tuple.remoteAddrPort(); }

asio::awaitable<Result<Spans>> TCPConn::ReadView() {
  auto s = s_;
  for (;;) {
    if (s->closed) co_return fail(marlevo::errs::closed());
    Engine& e = *s->core->engine;
    Spans v = e.readable(s->id);
    if (v.size()) co_return v;
    if (e.finished(s->id)) {
      if (s->gone && s->reason != CloseReason::normal) co_return fail(reasonError(s->reason));
      co_return fail(marlevo::errs::eof());
    }
    if (s->gone) co_return fail(reasonError(s->reason));
    co_await s->reader.wait();
  }
}

void TCPConn::Consume(std::size_t n) {
  if (s_->closed || n == 0) return;
  s_->core->engine->consume(s_->id, n, StackCore::now());
  s_->core->scheduleFlush();
}

asio::awaitable<Result<std::size_t>> TCPConn::Read(std::span<std::uint8_t> buf) {
  auto v = co_await ReadView();
  if (!v) co_return fail(v.error());
  std::size_t a = std::min(buf.size(), v->a.size());
  std::memcpy(buf.data(), v->a.data(), a);
  std::size_t b = std::min(buf.size() - a, v->b.size());
  if (b) std::memcpy(buf.data() + a, v->b.data(), b);
  Consume(a + b);
  co_return a + b;
}

asio::awaitable<Result<MutableSpans>> TCPConn::WriteRoom() {
  auto s = s_;
  for (;;) {
    if (Error err = s->failure()) co_return fail(err == marlevo::errs::eof() ? marlevo::errs::closed() : err);
    Engine& e = *s->core->engine;
    if (!e.canWrite(s->id)) co_return fail(marlevo::errs::closed());
    MutableSpans room = e.writable(s->id);
    if (room.size()) co_return room;
    co_await s->writer.wait();
  }
}

void TCPConn::Commit(std::size_t n) {
  if (s_->closed || n == 0) return;
  s_->core->engine->commit(s_->id, n, StackCore::now());
  s_->core->scheduleFlush();
}

asio::awaitable<Status> TCPConn::Write(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    auto room = co_await WriteRoom();
    if (!room) co_return fail(room.error());
    std::size_t n = 0;
    for (auto part : {room->a, room->b}) {
      std::size_t k = std::min(part.size(), data.size() - n);
      std::memcpy(part.data(), data.data() + n, k);
      n += k;
    }
    Commit(n);
    data = data.subspan(n);
  }
  co_return Status{};
}

asio::awaitable<Status> TCPConn::Drain() {
  auto s = s_;
  for (;;) {
    if (Error err = s->failure(); err && !(s->gone && s->reason == CloseReason::normal))
      co_return fail(err == marlevo::errs::eof() ? marlevo::errs::closed() : err);
    if (s->core->engine->unacknowledged(s->id) == 0) co_return Status{};
    if (s->gone) co_return Status{};
    co_await s->writer.wait();
  }
}

Status TCPConn::CloseWrite() {
  if (Error err = s_->failure()) return fail(err == marlevo::errs::eof() ? marlevo::errs::closed() : err);
  s_->core->engine->shutdown(s_->id, StackCore::now());
  s_->core->scheduleFlush();
  return {};
}

void TCPConn::Close() { s_->close(false); }
void TCPConn::Abort() { s_->close(true); }

Registration TCPConn::CloseOnDone(const Context& ctx) {
  std::weak_ptr<ConnState> weak = s_;
  asio::any_io_executor ex = s_->core->ex;
  return ctx.onDone([weak, ex] {
    asio::post(ex, [weak] {
      if (auto s = weak.lock()) s->close(false);
    });
  });
}

// --- Held passive opens.

void RequestState::onEvents(std::uint8_t events, CloseReason r) {
  if (events & kClosed) {
    gone = true;
    reason = r;
  }
}

TCPRequest::TCPRequest(std::unique_ptr<RequestState> state) : s_(std::move(state)) {}
TCPRequest::TCPRequest(TCPRequest&&) noexcept = default;
TCPRequest& TCPRequest::operator=(TCPRequest&& o) noexcept {
  if (this != &o) {
    Reset();
    s_ = std::move(o.s_);
  }
  return *this;
}
TCPRequest::~TCPRequest() { Reset(); }

AddrPort TCPRequest::Local() const { return s_->tuple.localAddrPort(); }
AddrPort TCPRequest::Remote() const { return s_->tuple.remoteAddrPort(); }

void TCPRequest::Reset() {
  if (!s_) return;
  StackCore& c = *s_->core;
  c.pending.erase(s_.get());
  if (!s_->decided) {
    s_->decided = true;
    --c.inFlight;
    if (!c.closed) {
      c.engine->refuse(s_->id);
      c.afterEngine();
    }
  }
  // Whatever happens to the held SYN now, nobody is listening here.
  c.engine->setUser(s_->id, nullptr);
  s_.reset();
}

asio::awaitable<Result<TCPConnPtr>> TCPRequest::Accept() {
  if (!s_ || s_->decided) co_return fail(marlevo::errs::closed());
  std::unique_ptr<RequestState> rs = std::move(s_);
  StackCore& c = *rs->core;
  c.pending.erase(rs.get());
  rs->decided = true;
  auto cs = std::make_shared<ConnState>(rs->core, rs->id, rs->tuple);
  Status st = rs->gone || c.closed ? Status(fail(reasonError(rs->reason))) : c.engine->accept(rs->id, StackCore::now());
  if (!st) {
    --c.inFlight;
    c.engine->setUser(rs->id, nullptr);
    co_return fail(rs->gone ? reasonError(rs->reason) : st.error());
  }
  c.engine->setUser(rs->id, cs.get());
  c.conns.insert(cs.get());
  c.flushNow();
  while (!cs->established && !cs->gone && !cs->closed) co_await cs->opener.wait();
  --c.inFlight;
  TCPConnPtr conn(new TCPConn(cs));
  if (!cs->established) {
    Error err = cs->failure();
    co_return fail(err == marlevo::errs::eof() ? marlevo::errs::closed() : err);
  }
  co_return conn;
}

// --- Active opens.

asio::awaitable<Result<TCPConnPtr>> Stack::DialTCP(Context ctx, AddrPort remote) {
  auto core = core_;
  if (core->closed) co_return fail(marlevo::errs::closed());
  Address to = Address::from(remote.addr());
  if (!to.valid()) co_return fail(errs::noLocalAddress());
  auto id = core->engine->connect(to, remote.port(), StackCore::now());
  if (!id) co_return fail(id.error());
  auto cs = std::make_shared<ConnState>(core, *id, *core->engine->tuple(*id));
  core->engine->setUser(*id, cs.get());
  core->conns.insert(cs.get());
  core->flushNow();
  std::weak_ptr<ConnState> weak = cs;
  Registration reg = ctx.onDone([weak, ex = core->ex] {
    asio::post(ex, [weak] {
      if (auto s = weak.lock()) s->opener.wake();
    });
  });
  while (!cs->established && !cs->gone && !cs->closed && !ctx.done()) co_await cs->opener.wait();
  TCPConnPtr conn(new TCPConn(cs));
  if (ctx.done()) {
    cs->close(true);
    co_return fail(ctx.err());
  }
  if (!cs->established) {
    Error err = cs->failure();
    co_return fail(err == marlevo::errs::eof() ? marlevo::errs::closed() : err);
  }
  co_return conn;
}

}  // namespace marlevo::tcpip
