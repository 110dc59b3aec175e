#include "server/listener.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>

namespace marlevo::server {

namespace {

// The kernel's tcp_info up to the bytes received, which the C library's
// copy of the struct stops short of.
struct TcpInfo {
  tcp_info base;
  std::uint64_t pacingRate, maxPacingRate, bytesAcked, bytesReceived;
};
static_assert(offsetof(TcpInfo, pacingRate) == 104, "the kernel's layout");

// What the kernel knows of a connection's silence:
// - mute: its peer has not sent a byte for longer than a client takes to
//   start its handshake; nothing is invested on either side;
// - owing: its peer has owed the exit its next bytes for longer than a
//   client takes to answer, the wait counted since either side last sent;
// - brief: made, or answered, too recently for its peer to have spoken: a
//   client's connection is so between the steps of its handshake;
// - owed: its bytes wait unread, so the exit owes it the next step: the
//   exit is behind, and this may be a client it has not got to yet.
// The waits are in milliseconds; the kernel counts bytes the moment they
// arrive, however far behind their loop is.
struct Silence {
  enum Rank { mute, owing, brief, owed } rank = owing;
  std::uint32_t waited = 0;
};

constexpr std::uint32_t kAnswersWithin = 100;  // milliseconds

Silence silenceOf(int fd) {
  TcpInfo info{};
  socklen_t len = sizeof info;
  if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return {};
  const tcp_info& t = info.base;
  int unread = 0;
  if (::ioctl(fd, FIONREAD, &unread) == 0 && unread > 0) return {Silence::owed, t.tcpi_last_data_recv};
  bool spoke = len < sizeof info || info.bytesReceived > 0;
  std::uint32_t waited = spoke ? std::min(t.tcpi_last_data_recv, t.tcpi_last_data_sent) : t.tcpi_last_data_recv;
  if (waited < kAnswersWithin) return {Silence::brief, waited};
  return {spoke ? Silence::owing : Silence::mute, waited};
}

}  // namespace

// In this order, the longest wait first and the older on a tie: a mute or
// owing connection; the oldest with a request under way; a brief one.
// Never one the exit owes: taking it would let a flood churn the table
// faster than the exit serves any, so the newcomer, which the exit would
// serve last, is closed instead. end() when none may go.
auto ConnectionListener::giveWay(Live& live) -> Live::iterator {
  auto quiet = live.end(), asking = live.end(), brief = live.end();
  Silence quietest, briefest;
  for (auto it = live.begin(); it != live.end(); ++it) {
    const http::ConnectionSlot& slot = *(*it)->slot;
    if (slot.kept()) continue;
    if (slot.inRequest()) {
      if (asking == live.end()) asking = it;
      continue;
    }
    Silence silence = silenceOf((*it)->fd);
    switch (silence.rank) {
      case Silence::mute:
      case Silence::owing:
        if (quiet == live.end() || silence.rank < quietest.rank ||
            (silence.rank == quietest.rank && silence.waited > quietest.waited)) {
          quiet = it;
          quietest = silence;
        }
        break;
      case Silence::brief:
        if (brief == live.end() || silence.waited > briefest.waited) {
          brief = it;
          briefest = silence;
        }
        break;
      case Silence::owed:
        break;
    }
  }
  if (quiet != live.end()) return quiet;
  return asking != live.end() ? asking : brief;
}

ConnectionListener::ConnectionListener(std::unique_ptr<http::Listener> inner, int limit, RejectFunc reject,
                                       WhenFull whenFull)
    : inner_(std::move(inner)), limit_(limit), reject_(std::move(reject)), whenFull_(whenFull) {}

int ConnectionListener::active() const {
  std::lock_guard lock(table_->mu);
  return table_->held;
}

asio::awaitable<Result<http::Accepted>> ConnectionListener::accept(asio::any_io_executor executor) {
  for (;;) {
    auto accepted = co_await inner_->accept(executor);
    if (!accepted) co_return accepted;
    auto entry = std::make_shared<Entry>(Entry{std::make_shared<http::ConnectionSlot>()});
    if (auto* tcp = std::get_if<asio::ip::tcp::socket>(&accepted->socket)) entry->fd = tcp->native_handle();
    std::shared_ptr<http::ConnectionSlot> yielding;
    bool taken = false;
    {
      std::lock_guard lock(table_->mu);
      if (table_->held >= limit_ && whenFull_ == WhenFull::yieldUnkept) {
        auto it = giveWay(table_->live);
        if (it != table_->live.end()) {
          (*it)->holds = false;
          yielding = (*it)->slot;
          table_->live.erase(it);
          --table_->held;
        }
      }
      if (table_->held < limit_) {
        ++table_->held;
        table_->live.push_back(entry);
        taken = true;
      }
    }
    if (yielding) {
      if (reject_) reject_("connection_limit");
      yielding->close();
    }
    if (!taken) {
      if (reject_) reject_("connection_limit");
      accepted->close();
      if (accepted->release) accepted->release();
      continue;
    }
    auto released = std::make_shared<std::atomic<bool>>(false);
    accepted->slot = entry->slot;
    accepted->release = [table = table_, entry, released, inner = std::move(accepted->release)] {
      if (released->exchange(true)) return;
      {
        std::lock_guard lock(table->mu);
        if (entry->holds) {
          entry->holds = false;
          --table->held;
          table->live.remove(entry);
        }
      }
      if (inner) inner();
    };
    co_return std::move(*accepted);
  }
}

void ConnectionListener::close() { inner_->close(); }

}  // namespace marlevo::server
