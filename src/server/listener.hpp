// The exit's TCP connection limit: every accepted connection takes a slot
// without waiting; over the limit it is closed at once and reported, and
// accepting goes on. A connection gives its slot back once, when it closes.
#pragma once

#include <atomic>
#include <memory>

#include "carrier/admission.hpp"
#include "http/server.hpp"

namespace marlevo::server {

class ConnectionListener final : public http::Listener {
 public:
  ConnectionListener(std::unique_ptr<http::Listener> inner, int limit, carrier::RejectFunc reject);
  asio::awaitable<Result<http::Accepted>> accept(asio::any_io_executor executor) override;
  void close() override;
  int active() const { return slots_->load(); }

 private:
  std::unique_ptr<http::Listener> inner_;
  const int limit_;
  carrier::RejectFunc reject_;
  std::shared_ptr<std::atomic<int>> slots_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace marlevo::server
