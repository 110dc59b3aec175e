// Shared fixtures of the device-layer tests: an event loop the test drives,
// small IP packets that carry a tag, and the privilege rule for tests that
// need root or a network namespace.
#pragma once

#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/encoding.hpp"
#include "core/netaddr.hpp"
#include "carrier/packet.hpp"
#include "packet/packet.hpp"

namespace marlevo::netdev::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline IPAddr ip(std::string_view text) {
  auto a = IPAddr::parse(text);
  if (!a) throw std::runtime_error("bad address in test: " + std::string(text));
  return *a;
}

// A UDP-numbered packet from src to dst whose payload is `tag`.
inline carrier::Packet ipPacket(std::string_view src, std::string_view dst, std::string_view tag = "x", std::size_t pad = 0) {
  std::string payload(tag);
  payload.append(pad, '.');
  auto bytes = packet::Datagram(ip(src), ip(dst), 17, asBytes(payload));
  if (!bytes) throw std::runtime_error("cannot build test packet");
  return carrier::Packet::copyOf(*bytes);
}

// The tag of a packet built by ipPacket.
inline std::string tagOf(std::span<const std::uint8_t> p) {
  std::size_t header = (p[0] >> 4) == 4 ? 20 : 40;
  std::string s(reinterpret_cast<const char*>(p.data() + header), p.size() - header);
  return s.substr(0, s.find('.'));
}

inline bool underCI() {
  const char* ci = std::getenv("CI");
  return ci && std::string_view(ci) == "true";
}

// A test that needs a privilege: fails under CI=true, else skips.
#define MARLEVO_REQUIRE_PRIVILEGE(cond, why)                          \
  do {                                                                \
    if (!(cond)) {                                                    \
      if (::marlevo::netdev::testing::underCI()) FAIL() << (why);     \
      GTEST_SKIP() << (why);                                          \
    }                                                                 \
  } while (0)

// An event loop driven by the test thread.
class Loop {
 public:
  asio::io_context io;

  asio::any_io_executor ex() { return io.get_executor(); }

  // Runs handlers until pred() holds; false after `limit`.
  template <class Pred>
  bool until(Pred pred, std::chrono::milliseconds limit = 5000ms) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io.restart();
      io.run_one_for(2ms);
    }
    return true;
  }
  // Runs every handler that is ready, until none is.
  void settle() {
    io.restart();
    while (io.poll() > 0) {
    }
  }

  // Starts a task; its result appears in the returned holder.
  template <class T>
  std::shared_ptr<std::optional<T>> spawn(asio::awaitable<T> task) {
    auto out = std::make_shared<std::optional<T>>();
    asio::co_spawn(io, std::move(task), [out](std::exception_ptr e, T value) {
      if (e) std::rethrow_exception(e);
      out->emplace(std::move(value));
    });
    return out;
  }
  std::shared_ptr<bool> spawn(asio::awaitable<void> task) {
    auto out = std::make_shared<bool>(false);
    asio::co_spawn(io, std::move(task), [out](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      *out = true;
    });
    return out;
  }
};

}  // namespace marlevo::netdev::testing
