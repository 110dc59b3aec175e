#include "server/listener.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace marlevo::server {

namespace {

// How long the kernel has heard nothing from the peer, in milliseconds
// (since the connection was made when it never sent a byte). The peer's
// bytes count the moment they arrive, however far behind its loop is.
std::uint32_t silentFor(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
  return info.tcpi_last_data_recv;
}

}  // namespace

// The connection without a request under way that has been silent longest
// (the older on a tie), else the oldest with a request under way; end()
// when every one is kept.
auto ConnectionListener::giveWay(Live& live) -> Live::iterator {
  auto silent = live.end();
  auto oldestAsking = live.end();
  std::uint32_t longest = 0;
  for (auto it = live.begin(); it != live.end(); ++it) {
    const http::ConnectionSlot& slot = *(*it)->slot;
    if (slot.kept()) continue;
    if (slot.inRequest()) {
      if (oldestAsking == live.end()) oldestAsking = it;
      continue;
    }
    std::uint32_t quiet = silentFor((*it)->fd);
    if (silent == live.end() || quiet > longest) {
      silent = it;
      longest = quiet;
    }
  }
  return silent != live.end() ? silent : oldestAsking;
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
