#include "netdev/pathcheck.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "netdev/alarm.hpp"
#include "netdev/constants.hpp"

namespace marlevo::netdev {

namespace {

MARLEVO_SENTINEL(pathHeard, "path check heard from the tunnel")
MARLEVO_SENTINEL(pathTimedOut, "path check timed out")

}  // namespace

sessionPathCheck::sessionPathCheck(std::shared_ptr<gatewayProbe> probe, Clock& clock)
    : probe_(std::move(probe)), clock_(clock) {}

void sessionPathCheck::received() {
  // The swap makes exactly one party fire a listener.
  if (auto l = listener_.exchange(nullptr)) l->cancel(pathHeard());
}

std::shared_ptr<VerdictChannel> sessionPathCheck::start(asio::any_io_executor executor, const Context& ctx,
                                                        std::shared_ptr<PacketChannel> uplink) {
  if (!supported()) {
    auto out = std::make_shared<VerdictChannel>(1);
    (void)out->offer(std::string(kPathUnsupported));
    return out;
  }
  return check(std::move(executor), ctx, std::move(uplink));
}

std::shared_ptr<VerdictChannel> sessionPathCheck::check(asio::any_io_executor executor, const Context& ctx,
                                                        std::shared_ptr<PacketChannel> uplink) {
  auto out = std::make_shared<VerdictChannel>(1);
  auto listener = std::make_shared<Context>(Context::background().child());
  listener_.store(listener);
  asio::co_spawn(executor, runCheck(ctx, std::move(uplink), std::move(listener), out), asio::detached);
  return out;
}

asio::awaitable<void> sessionPathCheck::runCheck(Context ctx, std::shared_ptr<PacketChannel> uplink,
                                                 std::shared_ptr<Context> listener,
                                                 std::shared_ptr<VerdictChannel> out) {
  auto self = shared_from_this();
  std::string verdict = co_await verify(ctx, std::move(uplink), *listener, kPathCheckTimeout);
  // A packet that took the listener after verify gave up still proves the path.
  auto mine = listener;
  bool removed = listener_.compare_exchange_strong(mine, nullptr);
  if (!removed && verdict == kPathUnresponsive) verdict = kPathHealthy;
  (void)out->offer(std::move(verdict));
}

asio::awaitable<std::string> sessionPathCheck::verify(Context ctx, std::shared_ptr<PacketChannel> uplink,
                                                      Context listener, Clock::Duration timeout) {
  auto ex = co_await asio::this_coro::executor;
  for (int round = 0; round < 2; ++round) {
    // Ends when the listener fires, the timer runs out, or ctx ends.
    Context wait = ctx.child();
    detail::Alarm alarm(ex, clock_, timeout, wait, pathTimedOut());
    Registration heard = listener.onDone([wait] { wait.cancel(pathHeard()); });
    if (probe_) {
      carrier::Packet request = carrier::Packet::copyOf(probe_->request());
      auto queued = co_await uplink->push(wait, std::move(request));
      (void)queued;  // a wait cut short by the listener or the timer is fine
    }
    co_await waitDone(wait);
    heard.reset();
    alarm.disarm();
    co_await alarm.join();
    if (ctx.done()) co_return std::string();
    if (is(wait.cause(), pathHeard())) co_return std::string(kPathHealthy);
  }
  co_return std::string(kPathUnresponsive);
}

}  // namespace marlevo::netdev
