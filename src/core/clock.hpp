// An injectable clock for every timer that decides behaviour (backoff,
// quarantine, expiry, stall windows), so tests run fast and exact.
#pragma once

#include <chrono>
#include <list>
#include <memory>
#include <mutex>

#include "core/context.hpp"

namespace marlevo {

class Clock {
 public:
  using SystemTime = std::chrono::system_clock::time_point;
  using Duration = std::chrono::nanoseconds;
  virtual ~Clock() = default;

  // Wall-clock time, used for expiries written in files.
  virtual SystemTime now() const = 0;
  // Monotonic time for intervals.
  virtual std::chrono::steady_clock::time_point monotonic() const = 0;
  // Waits `d` on this clock or until the context ends (then ctx.err()).
  virtual asio::awaitable<Status> sleep(Context ctx, Duration d) = 0;
};

// The real clocks of the system.
Clock& systemClock();

// A clock that moves only when told. Sleepers wake when advance() passes
// their deadline; they must run on an event loop the test drives.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(SystemTime start = SystemTime(std::chrono::seconds(1'700'000'000)));
  SystemTime now() const override;
  std::chrono::steady_clock::time_point monotonic() const override;
  asio::awaitable<Status> sleep(Context ctx, Duration d) override;

  void advance(Duration d);
  // Number of sleepers currently waiting.
  std::size_t sleepers() const;

 private:
  struct Sleeper;
  mutable std::mutex mu_;
  Duration elapsed_{0};
  SystemTime start_;
  std::list<std::shared_ptr<Sleeper>> sleepers_;
};

}  // namespace marlevo
