// The exit's TCP connection limit. Every accepted connection takes a slot
// without waiting. When all are taken, the oldest connection that has not
// carried an admitted session yet gives way: it is closed and reported
// "connection_limit", and the new one takes its slot. Only when every slot
// holds an admitted session is the new connection itself closed and
// reported. So a flood of connections that never authenticate cannot keep a
// client out, while admitted sessions keep the limit they always had. A
// connection gives its slot back once, when it closes.
//
// A listener built with WhenFull::refuse never evicts: the new connection is
// the one closed (the issuer's local socket, whose peers are trusted and
// whose requests are short).
#pragma once

#include <cstdint>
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
    bool holds = true;  // false once it gave way
  };
  // Shared with the release of every connection, which may run after the
  // listener is gone.
  struct Table {
    std::mutex mu;
    std::list<std::shared_ptr<Entry>> live;  // accept order, oldest first
    int held = 0;
  };

  std::unique_ptr<http::Listener> inner_;
  const int limit_;
  RejectFunc reject_;
  const WhenFull whenFull_;
  std::shared_ptr<Table> table_ = std::make_shared<Table>();
};

}  // namespace marlevo::server
