#include "cli/frame.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <string_view>
#include <thread>

#include "cli/flags.hpp"
#include "core/outcome.hpp"
#include "server/memory.hpp"

namespace marlevo::cli {

namespace {

// SIGINT and SIGTERM cancel the root context. They are blocked in every
// thread and taken by one waiter thread, so no handler runs on an event loop.
class SignalCanceller {
 public:
  explicit SignalCanceller(Context ctx) : ctx_(std::move(ctx)) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGUSR2);  // private wake-up for release()
    pthread_sigmask(SIG_BLOCK, &set_, &previous_);
    thread_ = std::thread([this] {
      for (;;) {
        int sig = 0;
        if (sigwait(&set_, &sig) != 0) continue;
        if (stopping_.load()) return;
        if (sig == SIGINT || sig == SIGTERM) ctx_.cancel();
      }
    });
  }
  ~SignalCanceller() { release(); }

  // Restores the default dispositions and ends the waiter.
  void release() {
    if (!thread_.joinable()) return;
    stopping_.store(true);
    pthread_kill(thread_.native_handle(), SIGUSR2);
    thread_.join();
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }

 private:
  Context ctx_;
  sigset_t set_{};
  sigset_t previous_{};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace

int exitStatus(const Context& ctx, const Status& result, const IO& io) {
  if (result) return 0;
  const Error& err = result.error();
  if (is(err, errs::helpRequested())) return 0;
  if (ctx.done() && (is(err, ctx.err()) || is(err, ctx.cause()))) return 0;
  if (!is(err, marlevo::errs::diagnosticReported())) {
    std::string line = err.text() + "\n";
    std::fwrite(line.data(), 1, line.size(), io.err);
    std::fflush(io.err);
  }
  if (is(err, marlevo::errs::autoRouteUnavailable())) return 88;
  if (is(err, marlevo::errs::autoRouteBlocked())) return 89;
  return 1;
}

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "server") server::restartWithSmallThreadCache(argv);
  Context ctx = Context::background().child();
  SignalCanceller signals(ctx);
  std::vector<std::string> args(argv + 1, argv + argc);
  Status result = run(ctx, args);
  int status = exitStatus(ctx, result);
  std::fflush(stdout);
  std::fflush(stderr);
  if (status != 0) ::_exit(status);
  signals.release();
  return 0;
}

}  // namespace marlevo::cli
