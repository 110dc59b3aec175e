// The process's event loops: one io_context per worker thread. A role runs
// its main coroutine on the first loop and spreads connections over all.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "core/error.hpp"

namespace marlevo {

namespace asio = boost::asio;

class EventLoops {
 public:
  // `threads` loops; 0 means one per core, at least two.
  explicit EventLoops(unsigned threads = 0);
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  asio::any_io_executor main() const;
  std::vector<asio::any_io_executor> executors() const;

  // Runs `task` on the main loop, with every loop running, until it returns;
  // then stops the loops and returns its result. An escaping exception
  // becomes an error.
  Status run(asio::awaitable<Status> task);

 private:
  struct Loop;
  std::vector<std::unique_ptr<Loop>> loops_;
};

}  // namespace marlevo
