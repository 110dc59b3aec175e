// The exit's TCP connection limit. Every accepted connection takes a slot
// without waiting. When all are taken, a connection that has not carried an
// admitted session gives way: it is closed and reported "connection_limit",
// and the new one takes its slot. Which one, the kernel says (how long
// since its peer's bytes arrived, whether they wait unread): first one whose
// peer has kept the exit waiting longer than a client takes to answer,
// never having spoken before the rest; then the oldest with a request
// under way for longer than an admission takes; then one whose peer may
// still be between the steps of its handshake; the longest wait first. One
// whose bytes the exit has not read yet, or whose request it has only just
// begun to answer, never gives way: the exit is behind, or nearly done, and
// it may be a client; while only such are left, the new connection is the
// one closed.
// A flood of connections that connect and never speak, or speak once and
// then wait, so churns only itself, while a client's new connection, which
// answers the exit at once through its handshake and then asks, is spared.
// When every slot holds an admitted session the new connection is closed.
// So a flood of connections that never authenticate cannot keep a client
// out, while admitted sessions keep the limit they always had. A
// connection gives its slot back once, when it closes.
//
// A listener built with WhenFull::refuse never evicts: the new connection is
// the one closed (the issuer's local socket, whose peers are trusted and
// whose requests are short).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>

#include "core/reject.hpp"
#include "http/server.hpp"

namespace marlevo::server {

enum class WhenFull { yieldUnkept, refuse };

class ConnectionListener final : public http::Listener {
 public:
  ConnectionListener(std::unique_ptr<http::Listener> inner, int limit, RejectFunc reject,
                     WhenFull whenFull = WhenFull::yieldUnkept);
  asio::awaitable<Result<http::Accepted>> accept(asio::any_io_executor executor) override;
  void close() override;
  // Connections holding a slot.
  int active() const;

 private:
  struct Entry {
    std::shared_ptr<http::ConnectionSlot> slot;
    // The socket's descriptor, for asking the kernel when its peer last
    // spoke; -1 for a local socket.
    int fd = -1;
    bool holds = true;  // false once it gave way
  };
  using Live = std::list<std::shared_ptr<Entry>>;  // accept order, oldest first
  using Clock = std::chrono::steady_clock;
  // A slot in a ranking and where it stood (the lower gives way first).
  struct Ranked {
    std::weak_ptr<Entry> entry;
    int standing;
  };
  // Shared with the release of every connection, which may run after the
  // listener is gone.
  struct Table {
    std::mutex mu;
    Live live;
    int held = 0;
    // The slots in the order they give way, from one look at every one;
    // the accepts of a burst take from it, each checking its pick afresh.
    std::deque<Ranked> ranked;
    Clock::time_point rankedAt;
  };

  // The next to give way, out of the table; null when none may go.
  static std::shared_ptr<Entry> giveWay(Table& table, Clock::time_point now);

  std::unique_ptr<http::Listener> inner_;
  const int limit_;
  RejectFunc reject_;
  const WhenFull whenFull_;
  std::shared_ptr<Table> table_ = std::make_shared<Table>();
};

}  // namespace marlevo::server
