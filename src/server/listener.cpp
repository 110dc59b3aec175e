#include "server/listener.hpp"

namespace marlevo::server {

ConnectionListener::ConnectionListener(std::unique_ptr<http::Listener> inner, int limit, RejectFunc reject)
    : inner_(std::move(inner)), limit_(limit), reject_(std::move(reject)) {}

asio::awaitable<Result<http::Accepted>> ConnectionListener::accept(asio::any_io_executor executor) {
  for (;;) {
    auto accepted = co_await inner_->accept(executor);
    if (!accepted) co_return accepted;
    int taken = slots_->load();
    bool admitted = false;
    while (taken < limit_) {
      if (slots_->compare_exchange_weak(taken, taken + 1)) {
        admitted = true;
        break;
      }
    }
    if (!admitted) {
      if (reject_) reject_("connection_limit");
      accepted->close();
      if (accepted->release) accepted->release();
      continue;
    }
    auto released = std::make_shared<std::atomic<bool>>(false);
    accepted->release = [slots = slots_, released, inner = std::move(accepted->release)] {
      if (released->exchange(true)) return;
      slots->fetch_sub(1);
      if (inner) inner();
    };
    co_return std::move(*accepted);
  }
}

void ConnectionListener::close() { inner_->close(); }

}  // namespace marlevo::server
