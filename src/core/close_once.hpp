// The close of an endpoint: runs its sequence once, whoever calls first.
//
// A close sequence usually cancels a context, and that context's callbacks
// close the same endpoint again, on the same thread, while the first call
// is still inside the sequence. std::call_once waits on itself there. Here
// such a nested call returns at once; a call from another thread waits
// until the sequence is over, so that once any close has returned nothing
// of the sequence still uses the transport the caller may now free. The
// sequence itself must not wait (it cancels, resets and posts), which
// bounds that wait.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace marlevo {

class CloseOnce {
 public:
  // Runs `sequence` on the first call. True for the call that ran it.
  template <class Sequence>
  bool run(Sequence&& sequence) {
    {
      std::unique_lock lock(mu_);
      if (state_ != State::open) {
        if (runner_ != std::this_thread::get_id()) cv_.wait(lock, [this] { return state_ == State::closed; });
        return false;
      }
      state_ = State::closing;
      runner_ = std::this_thread::get_id();
      begun_.store(true, std::memory_order_release);
    }
    sequence();
    {
      std::lock_guard lock(mu_);
      state_ = State::closed;
      runner_ = {};
    }
    cv_.notify_all();
    return true;
  }

  // True once a close has begun: cheap enough for every read and write.
  bool begun() const { return begun_.load(std::memory_order_acquire); }

 private:
  enum class State { open, closing, closed };
  std::atomic<bool> begun_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::open;
  std::thread::id runner_;
};

}  // namespace marlevo
