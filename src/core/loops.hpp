// The process's event loops: one io_context per worker thread. A role runs
// its main coroutine on the first loop and spreads connections over all.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/error.hpp"

namespace marlevo {

namespace asio = boost::asio;

class LoopThread;

// A loop sleeps in the kernel as soon as it is idle. Polling for a while
// before sleeping, to spare the waker a wake-up, measured worse on a shared
// virtual machine: the polls are system calls of their own, and the
// processor they take is the one the other end of the tunnel needed.
class EventLoops {
 public:
  // `threads` loops; 0 means one per core, at least two.
  explicit EventLoops(unsigned threads = 0);
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  asio::any_io_executor main() const;
  std::vector<asio::any_io_executor> executors() const;
  // A loop of its own for a listener (QUIC's receive loop), started on the
  // first call (from the main loop) and ended after every other loop: an I/O
  // object made on it may live as long as any of them.
  asio::any_io_executor listening();

  // Runs `task` on the main loop, with every loop running, until it returns;
  // then stops the loops and returns its result. An escaping exception
  // becomes an error.
  Status run(asio::awaitable<Status> task);

 private:
  struct Loop;
  std::unique_ptr<LoopThread> listening_;
  std::vector<std::unique_ptr<Loop>> loops_;
};

// One event loop on a thread of its own, running from construction to
// destruction. The TUN device's pumps get them in both roles (the exit one
// for the router's two, the client one each): the kernel forwards each
// packet inside the device's read and write calls, and on loops of their
// own those calls run beside the carrier's connection instead of taking
// turns with it on one thread.
class LoopThread {
 public:
  LoopThread();
  // Stops the loop and joins the thread.
  ~LoopThread();
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_{asio::make_work_guard(io_)};
  std::thread thread_;
};

}  // namespace marlevo
