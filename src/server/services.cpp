#include "server/services.hpp"

namespace marlevo::server {

namespace errs {
const Error& serviceEnded() {
  static const Error e = Error::make("service ended unexpectedly");
  return e;
}
}  // namespace errs

Error serviceFailure(std::string stage, std::string fallback, const Error& err) {
  return Error::withPayload(err.text(), ServiceFailure{std::move(stage), std::move(fallback)}, {err});
}

namespace {

// A coroutine of its own with every input in its frame: a coroutine lambda
// would keep its captures in the closure, which may go before it ends.
asio::awaitable<Status> runWatched(std::string stage, std::string fallback,
                                   std::function<asio::awaitable<Status>(Context)> run, Context ctx) {
  Status result = co_await run(ctx);
  if (ctx.done()) co_return fail(ctx.err());
  co_return fail(serviceFailure(stage, fallback, result ? errs::serviceEnded() : result.error()));
}

}  // namespace

Service watched(std::string stage, std::string fallback, Service svc) {
  std::string name = svc.name;
  return Service{std::move(name), [stage = std::move(stage), fallback = std::move(fallback),
                                   run = std::move(svc.run)](Context ctx) {
                   return runWatched(stage, fallback, run, std::move(ctx));
                 }};
}

}  // namespace marlevo::server
