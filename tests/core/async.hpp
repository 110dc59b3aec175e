// Runs a coroutine to completion on a test's io_context, with a time limit so
// that a wait that never ends fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <ostream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/context.hpp"

namespace marlevo {
// Readable failure messages for errors.
inline void PrintTo(const Error& e, std::ostream* os) {
  if (e) *os << '"' << e.text() << '"';
  else *os << "(no error)";
}
}  // namespace marlevo

namespace marlevo::testing {

// Drives `io` until `done()` or the limit; false on timeout.
template <class Pred>
bool runUntil(asio::io_context& io, Pred done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    io.restart();
    io.run_one_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The completion state is shared so that a coroutine left behind by a timed-out
// test cannot write into a finished test's stack.
template <class T>
std::optional<T> runCo(asio::io_context& io, asio::awaitable<T> aw,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  struct State {
    std::optional<T> out;
    std::exception_ptr err;
    bool finished = false;
  };
  auto st = std::make_shared<State>();
  asio::co_spawn(io, std::move(aw), [st](std::exception_ptr e, T v) {
    st->err = e;
    if (!e) st->out.emplace(std::move(v));
    st->finished = true;
  });
  if (!runUntil(io, [&] { return st->finished; }, limit)) {
    ADD_FAILURE() << "coroutine did not finish in time";
    return std::nullopt;
  }
  if (st->err) std::rethrow_exception(st->err);
  return std::move(st->out);
}

inline bool runCo(asio::io_context& io, asio::awaitable<void> aw,
                  std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  struct State {
    std::exception_ptr err;
    bool finished = false;
  };
  auto st = std::make_shared<State>();
  asio::co_spawn(io, std::move(aw), [st](std::exception_ptr e) {
    st->err = e;
    st->finished = true;
  });
  if (!runUntil(io, [&] { return st->finished; }, limit)) {
    ADD_FAILURE() << "coroutine did not finish in time";
    return false;
  }
  if (st->err) std::rethrow_exception(st->err);
  return true;
}

}  // namespace marlevo::testing
