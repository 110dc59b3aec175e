// Drives a benchmark's event loop until a condition holds.
#pragma once

#include <chrono>

#include <boost/asio/io_context.hpp>

namespace marlevo::bench {

// Runs handlers of `io` until done(); false after `limit`.
template <class P>
bool runUntil(boost::asio::io_context& io, P done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    io.restart();
    io.run_one_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace marlevo::bench
