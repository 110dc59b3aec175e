// Two directions of one packet pump, run until the first of them ends.
// Every pump in the system (the bridge, the router's device loop and its
// sessions, the client's session transfer) runs through runPair.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/context.hpp"

namespace marlevo::netdev {

namespace errs {
// "packet router stopped": the pair's stop signal was given.
const Error& routerStopped();
}  // namespace errs

// One direction. `done` ends once the pair is shutting down: a direction
// checks it before every read and then returns without error, and may run
// waits of its own under it.
using PairDirection = std::function<asio::awaitable<Status>(Context done)>;

// Runs both directions as tasks beside the caller and waits for the first
// of: the optional stop signal (the end of `stop`, giving "packet router
// stopped"), the end of ctx (its error), or a direction's result. Then it
// ends `done`, calls `closer` (which must unblock any read in progress,
// normally by closing the endpoints), waits for both directions, and
// returns that first result.
// Build the closer and the directions as named objects before the co_await
// (g++ 12: see core/coro.hpp).
asio::awaitable<Status> runPair(Context ctx, std::optional<Context> stop, std::function<void()> closer,
                                PairDirection first, PairDirection second);

// A task of a group and the loop it runs on (the caller's when none).
struct GroupTask {
  PairDirection run;
  std::optional<asio::any_io_executor> loop;
};

// runPair for any number of tasks, each on its own loop: the device queues
// of a router.
asio::awaitable<Status> runGroup(Context ctx, std::optional<Context> stop, std::function<void()> closer,
                                 std::vector<GroupTask> tasks);

}  // namespace marlevo::netdev
