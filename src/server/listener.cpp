#include "server/listener.hpp"

namespace marlevo::server {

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
    std::shared_ptr<http::ConnectionSlot> yielding;
    bool taken = false;
    {
      std::lock_guard lock(table_->mu);
      if (table_->held >= limit_ && whenFull_ == WhenFull::yieldUnkept) {
        for (auto it = table_->live.begin(); it != table_->live.end(); ++it) {
          if ((*it)->slot->kept()) continue;
          (*it)->holds = false;
          yielding = (*it)->slot;
          table_->live.erase(it);
          --table_->held;
          break;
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
