// One direction of a relayed TCP pair, copied in the kernel: socket -> pipe
// -> socket by splice(2). The pipe holds what was read until the other
// socket takes it, so a slow receiver stops the reading (back-pressure) and
// no byte passes through user space.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/error.hpp"

namespace marlevo::entry::detail {

namespace asio = boost::asio;

// The bytes of one direction between its two splices.
class Pipe {
 public:
  static Result<Pipe> open();
  Pipe(Pipe&& other) noexcept;
  Pipe& operator=(Pipe&&) = delete;
  Pipe(const Pipe&) = delete;
  ~Pipe();
  int readEnd() const { return fds_[0]; }
  int writeEnd() const { return fds_[1]; }

 private:
  Pipe() = default;
  int fds_[2] = {-1, -1};
};

// The deadline both connections of a pair share.
struct Deadline {
  std::chrono::steady_clock::duration idle;
  std::chrono::steady_clock::time_point at;
  void touch() { at = std::chrono::steady_clock::now() + idle; }
};

// One direction's source: the connection read from, the opposite
// connection of the pair (written to), and the pair's deadline, which every
// read of at least one byte moves on by its idle period. Traffic either way
// thus keeps both connections alive.
struct activityConn {
  asio::ip::tcp::socket& Conn;
  asio::ip::tcp::socket& other;
  Deadline& deadline;
};

// Copies from src.Conn to src.other until src.Conn reaches its end, then
// half-closes src.other for writing; or until either socket fails (also by
// being closed), which is the error. Both sockets must be non-blocking and
// on the current executor, with one thread running it.
asio::awaitable<Status> spliceCopy(activityConn src, Pipe& pipe);

}  // namespace marlevo::entry::detail
