#include "entry/splice.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace marlevo::entry::detail {

namespace {

// A pipe's default capacity: sixteen pages. Reading more at once would only
// fill it; the pipe is always drained before the next read.
constexpr std::size_t kChunk = 64 * 1024;
constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

asio::awaitable<Status> wait(asio::ip::tcp::socket& s, asio::socket_base::wait_type w) {
  auto [ec] = co_await s.async_wait(w, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(Error::fromSystem(ec, "wait"));
  co_return Status{};
}

}  // namespace

Result<Pipe> Pipe::open() {
  Pipe p;
  if (::pipe2(p.fds_, O_CLOEXEC | O_NONBLOCK) != 0) return fail(Error::fromErrno(errno, "pipe"));
  return p;
}

Pipe::Pipe(Pipe&& other) noexcept {
  fds_[0] = std::exchange(other.fds_[0], -1);
  fds_[1] = std::exchange(other.fds_[1], -1);
}

Pipe::~Pipe() {
  for (int fd : fds_)
    if (fd >= 0) ::close(fd);
}

asio::awaitable<Status> spliceCopy(activityConn src, Pipe& pipe) {
  for (;;) {
    // Fill: the pipe is empty here.
    ssize_t held = ::splice(src.Conn.native_handle(), nullptr, pipe.writeEnd(), nullptr, kChunk, kFlags);
    if (held < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) co_return fail(Error::fromErrno(errno, "splice"));
      if (auto s = co_await wait(src.Conn, asio::socket_base::wait_read); !s) co_return s;
      continue;
    }
    if (held == 0) {
      // A clean end: pass the half-close on and leave the reverse running.
      boost::system::error_code ignored;
      src.other.shutdown(asio::socket_base::shutdown_send, ignored);
      co_return Status{};
    }
    src.deadline.touch();
    // Drain: all of it before reading again.
    while (held > 0) {
      ssize_t n = ::splice(pipe.readEnd(), nullptr, src.other.native_handle(), nullptr, std::size_t(held), kFlags);
      if (n > 0) {
        held -= n;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) co_return fail(Error::fromErrno(errno, "splice"));
      if (n == 0) co_return fail(errs::shortWrite());
      if (auto s = co_await wait(src.other, asio::socket_base::wait_write); !s) co_return s;
    }
  }
}

}  // namespace marlevo::entry::detail
