#include "core/service.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>

namespace marlevo {

namespace {

struct Group {
  explicit Group(asio::any_io_executor ex) : allDone(ex, asio::steady_timer::time_point::max()) {}
  std::size_t running = 0;
  bool haveFirst = false;
  Status first;
  asio::steady_timer allDone;
};

Error fromException(const std::string& name, std::exception_ptr ex) {
  try {
    std::rethrow_exception(ex);
  } catch (const std::exception& e) {
    return Error::make(name + " failed: " + e.what());
  } catch (...) {
    return Error::make(name + " failed");
  }
}

}  // namespace

asio::awaitable<Status> runServices(Context ctx, std::vector<Service> services) {
  if (services.empty()) co_return Status{};
  auto ex = co_await asio::this_coro::executor;
  Context group = ctx.child();
  auto g = std::make_shared<Group>(ex);
  g->running = services.size();
  for (auto& svc : services) {
    asio::co_spawn(ex, svc.run(group),
                   [g, group, name = svc.name](std::exception_ptr e, Status result) {
                     if (e) result = fail(fromException(name, e));
                     if (!g->haveFirst) {
                       g->haveFirst = true;
                       g->first = std::move(result);
                       group.cancel();
                     }
                     if (--g->running == 0) g->allDone.cancel();
                   });
  }
  while (g->running > 0) {
    auto [ec] = co_await g->allDone.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
  // Stopped from outside: the services' errors only echo that.
  if (ctx.done()) co_return fail(ctx.err());
  co_return g->first;
}

}  // namespace marlevo
