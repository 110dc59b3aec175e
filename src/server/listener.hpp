// The exit's TCP connection limit. Every accepted connection takes a slot
// without waiting. When all are taken, a connection that has not carried an
// admitted session yet gives way: it is closed and reported
// "connection_limit", and the new one takes its slot. The one that gives way
// is, among those without a request under way, the one whose peer has been
// silent longest (as the kernel saw its bytes arrive), else the oldest with a
// request under way. A flood of connections that never speak, or speak
// once and then wait, so churns only itself, while a client's new
// connection, which keeps sending through its handshake and then asks, is
// spared. Only when every slot holds an admitted session is the new
// connection itself closed and reported. So a flood of connections that
// never authenticate cannot keep a client out, while admitted sessions keep
// the limit they always had. A connection gives its slot back once, when it
// closes.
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
    // The socket's descriptor, for asking the kernel when its peer last
    // spoke; -1 for a local socket.
    int fd = -1;
    bool holds = true;  // false once it gave way
  };
  using Live = std::list<std::shared_ptr<Entry>>;  // accept order, oldest first
  // Shared with the release of every connection, which may run after the
  // listener is gone.
  struct Table {
    std::mutex mu;
    Live live;
    int held = 0;
  };

  static Live::iterator giveWay(Live& live);

  std::unique_ptr<http::Listener> inner_;
  const int limit_;
  RejectFunc reject_;
  const WhenFull whenFull_;
  std::shared_ptr<Table> table_ = std::make_shared<Table>();
};

}  // namespace marlevo::server
