#include "client/maintain.hpp"

#include "client/errors.hpp"
#include "client/failure.hpp"
#include "profile/profile.hpp"

namespace marlevo::client {

namespace {

// What the dial function and Advance share. Both run only while no dial is
// in progress, on the supervisor's tasks, so no lock is needed.
struct maintained {
  Options running;
  // Start-up over "h3-h2": a CONNECT-IP session that carried nothing makes
  // the next dial use HTTP/2 once.
  bool dual = false;
  bool h2Once = false;
  std::string lastCarrier;
  std::chrono::steady_clock::time_point connectedAt{};
  std::function<Result<Options>()> refresh;
  const Carriers* carriers = nullptr;
  Clock* clock = nullptr;
};

bool isDual(const Options& o) {
  auto t = profile::NormalizeTransport(o.transport);
  return t && *t == profile::kTransportH3H2;
}

asio::awaitable<Result<carrier::EndpointPtr>> dialOnce(std::shared_ptr<maintained> m, Context ctx) {
  Options o = m->running;
  if (m->refresh) {
    auto fresh = m->refresh();
    if (!fresh) co_return fail(join(wrap(errs::policyRejected(), "profile refresh failed"), fresh.error()));
    auto accepted = updateCredentials(m->running, *fresh);
    if (!accepted) co_return fail(accepted.error());
    o = std::move(*accepted);
  }
  if (m->dual) {
    m->lastCarrier.clear();
    if (m->h2Once) {
      o.transport = std::string(profile::kTransportH2);
      m->h2Once = false;
    }
    o.onConnect = [m, inner = o.onConnect](std::string_view transport, Duration setup) {
      m->lastCarrier = std::string(transport);
      m->connectedAt = m->clock->monotonic();
      if (inner) inner(transport, setup);
    };
  }
  co_return co_await connectWith(std::move(ctx), std::move(o), *m->carriers, *m->clock);
}

asio::awaitable<bool> advance(std::shared_ptr<maintained> m,
                              std::function<asio::awaitable<std::optional<Options>>(Context)> next, Context ctx,
                              Error err) {
  if (!CanTryNext(err)) co_return false;
  auto candidate = co_await next(ctx);
  if (!candidate || candidate->assigned != m->running.assigned || ctx.done()) co_return false;
  m->running = std::move(*candidate);
  m->dual = isDual(m->running);
  m->lastCarrier.clear();
  m->h2Once = false;
  co_return true;
}

}  // namespace

asio::awaitable<Status> Maintain(Context ctx, carrier::EndpointPtr device, Options options, RecoveryOptions recovery) {
  return maintainWith(std::move(ctx), std::move(device), std::move(options), std::move(recovery), defaultCarriers());
}

asio::awaitable<Status> maintainWith(Context ctx, carrier::EndpointPtr device, Options options,
                                     RecoveryOptions recovery, const Carriers& carriers) {
  auto m = std::make_shared<maintained>();
  m->running = std::move(options);
  m->refresh = recovery.refresh;
  m->carriers = &carriers;
  m->clock = recovery.clock ? recovery.clock : &systemClock();

  RecoveryPolicy policy;
  policy.verifyPath = recovery.verifyPath;
  if (recovery.autoStart) {
    policy.verifyPath = true;
    policy.startupTimeout = recovery.autoTimeout;
    if (policy.startupTimeout <= Duration::zero() || policy.startupTimeout > kMaxAutoTimeout) {
      policy.startupTimeout = kMaxAutoTimeout;
    }
  }
  m->dual = recovery.autoStart && isDual(m->running);

  policy.onState = recovery.onState;
  if (m->dual || recovery.autoNext) {
    policy.onState = [m, inner = recovery.onState](RecoveryState state, const Error& err) {
      if (state == kBackoff && is(err, errs::noIPPackets()) && m->dual && m->lastCarrier == "h3") {
        m->h2Once = true;
        if (m->running.onCarrier) {
          m->running.onCarrier("h3", kCarrierFallback, "", m->clock->monotonic() - m->connectedAt, err);
        }
      }
      if (inner) inner(state, err);
    };
  }
  policy.permanent = permanentFailure;
  policy.wake = recovery.wake;
  policy.physicalNetwork = recovery.physicalNetwork;
  policy.checkPath = recovery.checkPath;
  policy.onPathCheck = recovery.onPathCheck;
  policy.reserveReady = recovery.autoReserveReady;
  policy.onPing = recovery.onPing;
  policy.minBackoff = recovery.minBackoff;
  policy.maxBackoff = recovery.maxBackoff;
  policy.clock = m->clock;
  policy.deviceReaderLoop = recovery.deviceReaderLoop;
  policy.deviceWriterLoop = recovery.deviceWriterLoop;
  policy.retryStartup = [m](const Error& err) {
    return m->dual && m->lastCarrier == "h3" && is(err, errs::noIPPackets());
  };
  if (recovery.autoStart && recovery.autoNext && !recovery.refresh) {
    policy.advance = [m, next = recovery.autoNext](Context ctx, Error err) {
      return advance(m, next, std::move(ctx), std::move(err));
    };
  }

  std::vector<IPAddr> assigned = m->running.assigned;
  DialSession dial = [m](Context ctx) { return dialOnce(m, std::move(ctx)); };
  co_return co_await Supervise(std::move(ctx), std::move(device), std::move(assigned), std::move(dial),
                               std::move(policy));
}

}  // namespace marlevo::client
