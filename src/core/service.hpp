// Long-running tasks that share one context: the first to end cancels the
// rest, all are awaited, and the first one's result is the group's result.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/context.hpp"

namespace marlevo {

struct Service {
  std::string name;
  std::function<asio::awaitable<Status>(Context)> run;
};

// Runs every service on the current executor under a child of `ctx`.
// A service that throws ends with an error naming it. When `ctx` itself has
// ended, the result is ctx.err() rather than what the services returned.
asio::awaitable<Status> runServices(Context ctx, std::vector<Service> services);

}  // namespace marlevo
