#include "http/h3/stream.hpp"

#include "http/h3/session.hpp"

namespace marlevo::http::h3::detail {

namespace {

// Waits for any change on the connection; every state change that a stream
// waiter checks notifies it.
asio::awaitable<void> waitChange(quic::Connection& c) { co_await c.changed().wait(); }

bool past(const std::optional<std::chrono::steady_clock::time_point>& d) {
  return d && std::chrono::steady_clock::now() >= *d;
}

}  // namespace

asio::awaitable<Result<std::size_t>> StreamBody::read(std::span<std::uint8_t> out) {
  auto conn = conn_;
  auto st = st_;
  co_return co_await onLoop<Result<std::size_t>>(conn->executor(), [&]() -> asio::awaitable<Result<std::size_t>> {
    for (;;) {
      if (st->readClosed) co_return fail(http::errs::bodyClosed());
      if (!st->rx.empty()) {
        if (out.empty()) co_return std::size_t{0};
        std::size_t n = st->rx.pop(out);
        if (auto* s = Session::of(*conn)) s->consumed(*st, n);
        co_return n;
      }
      if (st->rxEnd) co_return fail(marlevo::errs::eof());
      if (st->error) co_return fail(st->error);
      if (st->closed) co_return fail(http::errs::streamClosed());
      if (past(st->readDeadline)) co_return fail(http::errs::deadline());
      co_await waitChange(*conn);
    }
  });
}

void StreamBody::close() {
  auto conn = conn_;
  auto st = st_;
  auto run = [conn, st] {
    if (st->readClosed) return;
    st->readClosed = true;
    std::size_t n = st->rx.size();
    st->rx.drop(n);
    if (auto* s = Session::of(*conn)) s->consumed(*st, n);
    if (!st->rxEnd && !st->closed) conn->shutdownStreamRead(st->id, kH3NoError);
    conn->changed().notify();
  };
  runOnLoop(conn->executor(), run);
}

void resetStream(const std::shared_ptr<quic::Connection>& conn, const std::shared_ptr<StreamState>& st,
                 std::uint64_t code) {
  auto run = [conn, st, code] {
    if (Session* s = Session::of(*conn); s && !st->closed) s->abort(*st, code, http::errs::streamClosed());
  };
  runOnLoop(conn->executor(), run);
}

Status sendDatagram(const std::shared_ptr<quic::Connection>& conn, const std::shared_ptr<StreamState>& st,
                    std::span<const std::span<const std::uint8_t>> parts) {
  if (!inLoop(conn->executor())) {
    Bytes copy;
    for (auto p : parts) copy.insert(copy.end(), p.begin(), p.end());
    asio::post(conn->executor(), [conn, st, copy = std::move(copy)] {
      std::span<const std::uint8_t> one[] = {copy};
      if (Session* s = Session::of(*conn)) (void)s->sendDatagram(*st, one);
    });
    return {};
  }
  Session* s = Session::of(*conn);
  if (!s) return fail(http::errs::streamClosed());
  return s->sendDatagram(*st, parts);
}

std::size_t maxDatagramSize(const quic::Connection& conn, const StreamState& st) {
  Session* s = Session::of(conn);
  return s ? s->maxDatagramSize(st) : 0;
}

asio::awaitable<Result<std::size_t>> writeBody(std::shared_ptr<quic::Connection> conn,
                                               std::shared_ptr<StreamState> st, std::span<const std::uint8_t> data) {
  co_return co_await onLoop<Result<std::size_t>>(conn->executor(), [&]() -> asio::awaitable<Result<std::size_t>> {
    std::size_t total = data.size();
    Session* s = Session::of(*conn);
    while (!data.empty()) {
      if (st->error) co_return fail(st->error);
      if (st->closed || !s) co_return fail(http::errs::streamClosed());
      if (st->txEnd) co_return fail(marlevo::errs::closed());
      if (past(st->writeDeadline)) co_return fail(http::errs::deadline());
      std::size_t n = st->tx.push(data);
      data = data.subspan(n);
      if (n) s->resume(*st);
      if (!data.empty()) co_await waitChange(*conn);
    }
    co_return total;
  });
}

asio::awaitable<Status> receiveDatagram(std::shared_ptr<quic::Connection> conn, std::shared_ptr<StreamState> st,
                                        Context ctx, Bytes& out) {
  co_return co_await onLoop<Status>(conn->executor(), [&]() -> asio::awaitable<Status> {
    for (;;) {
      if (!st->dgrams.empty()) {
        st->dgrams.pop(&out);
        co_return Status{};
      }
      if (st->error) co_return fail(st->error);
      if (st->closed) co_return fail(http::errs::streamClosed());
      if (auto w = co_await conn->changed().wait(ctx); !w) co_return w;
    }
  });
}

asio::awaitable<Status> receiveDatagrams(std::shared_ptr<quic::Connection> conn, std::shared_ptr<StreamState> st,
                                         Context ctx, std::size_t max, DatagramSink& sink) {
  co_return co_await onLoop<Status>(conn->executor(), [&]() -> asio::awaitable<Status> {
    for (;;) {
      if (!st->dgrams.empty()) {
        for (std::size_t n = 0; n < max && !st->dgrams.empty(); ++n) {
          sink.take(st->dgrams.front());
          st->dgrams.pop();
        }
        co_return Status{};
      }
      if (st->error) co_return fail(st->error);
      if (st->closed) co_return fail(http::errs::streamClosed());
      if (auto w = co_await conn->changed().wait(ctx); !w) co_return w;
    }
  });
}

}  // namespace marlevo::http::h3::detail

namespace marlevo::http::h3 {

asio::awaitable<Status> DatagramChannel::receiveDatagrams(Context ctx, std::size_t, DatagramSink& sink) {
  Bytes one;
  Status st = co_await receiveDatagram(std::move(ctx), one);
  if (st) sink.take(one);
  co_return st;
}

}  // namespace marlevo::http::h3
