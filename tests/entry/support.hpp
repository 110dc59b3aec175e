// Fixtures of the relay tests: the relay runs on a loop thread of its own
// while the test plays client and upstream with plain blocking sockets, so
// that every byte crosses real kernel sockets the way a peer's would.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include "core/loops.hpp"
#include "entry/entry.hpp"

namespace marlevo::entry::testing {

using namespace std::chrono_literals;

// A file descriptor closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

inline sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

inline std::uint16_t portOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Every blocking call of the test gives up after `t`.
inline void setTimeout(int fd, std::chrono::milliseconds t) {
  timeval tv{time_t(t.count() / 1000), suseconds_t(t.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

inline Fd socketOf(int type, std::chrono::milliseconds timeout = 3s) {
  Fd s(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  setTimeout(s.get(), timeout);
  return s;
}

// A TCP listener on 127.0.0.1 with an ephemeral port.
inline Fd tcpListener() {
  Fd s = socketOf(SOCK_STREAM);
  auto a = loopback(0);
  ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a));
  ::listen(s.get(), 1024);
  return s;
}

inline Fd acceptOne(const Fd& listener) {
  Fd c(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (c) setTimeout(c.get(), 3s);
  return c;
}

inline Fd dialTCP(std::uint16_t port) {
  Fd s = socketOf(SOCK_STREAM);
  auto a = loopback(port);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return {};
  return s;
}

inline Fd udpSocket(std::chrono::milliseconds timeout = 3s) {
  Fd s = socketOf(SOCK_DGRAM, timeout);
  auto a = loopback(0);
  ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a));
  return s;
}

inline bool sendAll(const Fd& s, std::string_view data) {
  return ::send(s.get(), data.data(), data.size(), MSG_NOSIGNAL) == ssize_t(data.size());
}

// Reads until `n` bytes or the end; what arrived.
inline std::string readN(const Fd& s, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(s.get(), out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += std::size_t(r);
  }
  out.resize(got);
  return out;
}

// What a read answers: bytes, the end of the stream, or an error (a reset,
// or the time-out of a connection that stays open).
enum class ReadEnd { data, eof, error };
inline ReadEnd readOnce(const Fd& s) {
  char b;
  ssize_t r = ::recv(s.get(), &b, 1, 0);
  return r > 0 ? ReadEnd::data : r == 0 ? ReadEnd::eof : ReadEnd::error;
}

inline void raiseDescriptorLimit() {
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &r);
}

// A relay running on its own loop until the fixture ends it.
class Running {
 public:
  Running() = default;
  template <class Start>
  void start(Start s) {
    asio::co_spawn(loop_.executor(), s(ctx_), [p = std::make_shared<std::promise<Status>>(std::move(promise_))](
                                                 std::exception_ptr e, Status st) {
      p->set_value(e ? fail("threw") : st);
    });
  }
  asio::any_io_executor executor() { return loop_.executor(); }
  const Context& context() const { return ctx_; }
  // Cancels and waits for the relay's result.
  std::optional<Status> stop(std::chrono::milliseconds limit = 5s) {
    ctx_.cancel();
    if (result_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }
  std::optional<Status> wait(std::chrono::milliseconds limit = 5s) {
    if (result_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }
  ~Running() {
    ctx_.cancel();
    if (result_.valid()) result_.wait_for(5s);
  }

 private:
  Context ctx_ = Context::background().child();
  std::promise<Status> promise_;
  std::future<Status> result_ = promise_.get_future();
  LoopThread loop_;
};

inline AddrPort upstreamAt(std::uint16_t port) { return AddrPort(IPAddr::v4(127, 0, 0, 1), port); }

}  // namespace marlevo::entry::testing
