#include "core/loops.hpp"

#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>

namespace marlevo {

struct EventLoops::Loop {
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{asio::make_work_guard(io)};
  std::thread thread;
};

EventLoops::EventLoops(unsigned threads) {
  if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < threads; ++i) loops_.push_back(std::make_unique<Loop>());
}

EventLoops::~EventLoops() {
  for (auto& l : loops_) {
    l->work.reset();
    l->io.stop();
  }
  for (auto& l : loops_) {
    if (l->thread.joinable()) l->thread.join();
  }
}

asio::any_io_executor EventLoops::main() const { return loops_.front()->io.get_executor(); }

asio::any_io_executor EventLoops::listening() {
  if (!listening_) listening_ = std::make_unique<LoopThread>();
  return listening_->executor();
}

std::vector<asio::any_io_executor> EventLoops::executors() const {
  std::vector<asio::any_io_executor> out;
  for (const auto& l : loops_) out.push_back(l->io.get_executor());
  return out;
}

Status EventLoops::run(asio::awaitable<Status> task) {
  for (std::size_t i = 1; i < loops_.size(); ++i) {
    Loop* l = loops_[i].get();
    l->thread = std::thread([l] { l->io.run(); });
  }
  Status result = fail("event loop ended before its task");
  asio::co_spawn(loops_.front()->io, std::move(task), [&](std::exception_ptr e, Status s) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        s = fail(std::string("internal error: ") + ex.what());
      } catch (...) {
        s = fail("internal error");
      }
    }
    result = std::move(s);
    loops_.front()->work.reset();
    loops_.front()->io.stop();
  });
  loops_.front()->io.run();
  // Let the other loops finish what the task left behind, then stop them.
  for (std::size_t i = 1; i < loops_.size(); ++i) {
    loops_[i]->work.reset();
    loops_[i]->io.stop();
    loops_[i]->thread.join();
  }
  return result;
}

LoopThread::LoopThread() : thread_([this] { io_.run(); }) {}

LoopThread::~LoopThread() {
  work_.reset();
  io_.stop();
  thread_.join();
}

}  // namespace marlevo
