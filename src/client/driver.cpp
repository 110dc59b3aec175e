#include "client/driver.hpp"

#include <signal.h>

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>

#include "client/errors.hpp"
#include "client/failure.hpp"
#include "client/leasestate.hpp"
#include "core/task_group.hpp"
#include "config/managed.hpp"
#include "core/files.hpp"
#include "core/loops.hpp"
#include "core/outcome.hpp"
#include "netdev/bridge.hpp"
#include "netdev/tun.hpp"
#include "client/namespace_echo.hpp"
#include "rupolicy/policy.hpp"
#include "split/router.hpp"

namespace marlevo::client {

namespace {

MARLEVO_SENTINEL(deviceChanged, "changing TUN device requires restart")

long long wholeMilliseconds(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

Result<carrier::EndpointPtr> openDevice(asio::any_io_executor ex, const profile::Device& device, int tunFD,
                                       netdev::OversizeFunc onOversize) {
  if (tunFD == -1) return netdev::OpenTUN(std::move(ex), device.interface, device.mtu, std::move(onOversize));
  return netdev::AdoptTUN(std::move(ex), tunFD, device.mtu, std::move(onOversize));
}

// The first packet of each session that the device drops for its size is
// told on stderr, with the fix; the rest of that session's are not.
struct OversizeNotice {
  std::FILE* out;
  int mtu;
  std::atomic<bool> told{false};

  void dropped() {
    if (told.exchange(true)) return;
    std::string text = netdev::oversizeWarning(mtu) + "\n";
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
  }
  void sessionStarted() { told.store(false); }
};

// Forwards each hang-up to the wake queue until ctx ends, telling the split
// router first when there is one.
asio::awaitable<void> forwardHangups(Context ctx, SignalQueuePtr hangups, SignalQueuePtr wake,
                                     std::shared_ptr<split::Router> router) {
  for (;;) {
    auto v = co_await hangups->pop(ctx);
    if (!v) co_return;
    if (router) router->NetworkChanged();
    (void)wake->offer(Wakeup{});
  }
}

// The split router in front of the device: Russian services through the
// host network, everything else through the tunnel. The device is closed
// on every failure.
Result<std::shared_ptr<split::Router>> splitDevice(const Context& ctx, asio::any_io_executor loop,
                                                   std::optional<asio::any_io_executor> writeLoop,
                                                   carrier::EndpointPtr dev, int mtu, const std::vector<IPAddr>& tunnel) {
  const Result<rupolicy::PolicyPtr>& loaded = rupolicy::loadPolicy();
  if (!loaded) {
    (void)dev->Close();
    return fail(loaded.error());
  }
  rupolicy::PolicyPtr policy = *loaded;
  split::RouterOptions o;
  o.mtu = mtu;
  o.tunnel = tunnel;
  o.resolvers = {IPAddr::v4(1, 1, 1, 1), IPAddr::v4(1, 0, 0, 1)};
  o.policy = split::Policy{[policy](std::string_view name) { return policy->Domain(name); },
                           [policy](const IPAddr& a) { return policy->IP(a); }};
  o.path.Dial = split::hostDialer();
  o.path.Echo = namespaceEcho;
  o.writeLoop = std::move(writeLoop);
  return split::Router::New(ctx, std::move(loop), std::move(dev), std::move(o));
}

asio::awaitable<void> watchSIGHUP(Context ctx, SignalQueuePtr hangups) {
  auto ex = co_await asio::this_coro::executor;
  asio::signal_set signals(ex, SIGHUP);
  CancelScope scope(ctx, ex);
  for (;;) {
    auto [ec, sig] = co_await signals.async_wait(scope.token());
    (void)sig;
    if (ec || ctx.done()) co_return;
    (void)hangups->offer(Wakeup{});
  }
}

}  // namespace

// ---- Status lines ------------------------------------------------------------

void StatusPrinter::line(std::string text) const {
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
}

void StatusPrinter::transport(std::string_view carrier, Duration setup) const {
  line("transport=" + std::string(carrier) + " setup_ms=" + std::to_string(wholeMilliseconds(setup)));
}

void StatusPrinter::state(RecoveryState state, const Error& err) const {
  std::string_view failure = FailureClass(err);
  if (state == kBlocked && failure == "admission") line("profile_rejected=true");
  line("state=" + std::string(state));
  if (err) line("failure=" + std::string(failure));
}

void StatusPrinter::ping(Duration elapsed, bool ok) const {
  line(ok ? "ping_ms=" + std::to_string(wholeMilliseconds(elapsed)) : std::string("ping_ms=unavailable"));
}

void StatusPrinter::autoStart(std::string_view outcome) const { line("auto_start=" + std::string(outcome)); }

// ---- Loading -----------------------------------------------------------------

Result<LoadedClient> loadClient(const std::string& path, const std::string& via) {
  auto loaded = profile::LoadClient(path);
  if (!loaded) return fail(loaded.error());
  LoadedClient out{std::move(loaded->profile), {}};
  profile::Client& p = out.profile;
  std::string dial = via.empty() ? p.dialAddress : via;
  if (config::UpgradeManagedEndpoint(p, dial, loaded->trustPEM)) dial = p.dialAddress;

  Options& o = out.options;
  o.dynamicAddress = p.dynamicAddress;
  if (!p.trustFile.empty()) o.trustPEM = std::move(loaded->trustPEM);
  o.origin = p.origin;
  o.token = p.token;
  o.dialAddress = dial;
  if (!p.echConfigList.empty()) o.echConfigList = p.echConfigList;
  o.requireECH = p.requireECH;
  o.transport = p.transport;
  o.assigned = p.addresses;
  return out;
}

// ---- The run -------------------------------------------------------------------

asio::awaitable<Status> drive(Context ctx, ClientFlags flags, ClientEnv env) {
  auto ex = co_await asio::this_coro::executor;
  const Carriers& carriers = env.carriers ? *env.carriers : defaultCarriers();

  auto loaded = loadClient(flags.config, flags.via);
  if (!loaded) co_return fail(loaded.error());
  const profile::Device device = loaded->profile.device;

  Options options = std::move(loaded->options);
  options.onLease = leasestate::Recorder(dirName(flags.config));

  const bool automatic = !flags.autoServer.empty();
  if (automatic && !(env.allowed && env.allowed(flags.autoServer, options))) {
    co_return fail(marlevo::errs::autoRouteBlocked());
  }

  std::optional<StatusPrinter> printer;
  if (flags.status) {
    printer.emplace(env.status);
    options.onConnect = [p = *printer](std::string_view carrier, Duration setup) { p.transport(carrier, setup); };
  }

  // A single session is bridged on the run's loop; a supervised one opens
  // the device on its reader's loop when there is one.
  auto oversize = std::make_shared<OversizeNotice>(env.status, device.mtu);
  std::shared_ptr<split::Router> router;
  const std::vector<IPAddr> tunnelAddresses = options.assigned;
  auto open = [&](asio::any_io_executor on) -> Result<carrier::EndpointPtr> {
    auto dev = env.openDevice ? env.openDevice(on) : openDevice(on, device, flags.tunFD, [oversize] { oversize->dropped(); });
    if (!dev || !flags.splitRU) return dev;
    auto r = splitDevice(ctx, on, env.deviceWriterLoop, std::move(*dev), device.mtu, tunnelAddresses);
    if (!r) return fail(r.error());
    router = *r;
    return carrier::EndpointPtr(router);
  };

  if (flags.once) {
    std::vector<IPAddr> assigned = options.assigned;
    auto session = co_await connectWith(ctx, std::move(options), carriers);
    if (!session) co_return fail(session.error());
    auto dev = open(ex);
    if (!dev) {
      (void)(*session)->Close();
      co_return fail(dev.error());
    }
    co_return co_await netdev::Bridge(ctx, *dev, *session, std::move(assigned));
  }

  auto dev = open(env.deviceReaderLoop.value_or(ex));
  if (!dev) co_return fail(dev.error());

  RecoveryOptions recovery;
  recovery.deviceReaderLoop = env.deviceReaderLoop;
  recovery.deviceWriterLoop = env.deviceWriterLoop;
  recovery.wake = std::make_shared<SignalQueue>(1);
  recovery.refresh = [path = flags.config, via = flags.via, device, automatic, candidate = flags.autoServer,
                      allowed = env.allowed]() -> Result<Options> {
    auto next = loadClient(path, via);
    if (!next) return fail(next.error());
    if (next->profile.device.interface != device.interface || next->profile.device.mtu != device.mtu) {
      return fail(deviceChanged());
    }
    if (automatic && !(allowed && allowed(candidate, next->options))) return fail(marlevo::errs::autoRouteBlocked());
    return std::move(next->options);
  };
  recovery.autoStart = automatic;
  recovery.autoTimeout = flags.autoBudget;

  Context run = ctx.child();
  // Automatic mode: a start-up that is blocked before it was ever online
  // ends the run with one of the two distinguished errors.
  auto fatal = std::make_shared<Error>();
  auto onlineSeen = std::make_shared<bool>(false);
  StateFunc onState;
  if (printer) onState = [p = *printer](RecoveryState s, const Error& err) { p.state(s, err); };
  if (automatic) {
    onState = [run, fatal, onlineSeen, printer, inner = onState](RecoveryState s, const Error& err) {
      if (s == kOnline) *onlineSeen = true;
      if (s == kBlocked && !*onlineSeen) {
        *fatal = marlevo::errs::autoRouteBlocked();
        if (printer && IsSessionLimit(err)) printer->autoStart("limit");
        if (CanTryNext(err)) {
          *fatal = marlevo::errs::autoRouteUnavailable();
          if (printer) printer->autoStart("retryable");
        }
      }
      if (inner) inner(s, err);
      if (*fatal) run.cancel(*fatal);
    };
  }
  recovery.onState = [oversize, inner = std::move(onState)](RecoveryState s, const Error& err) {
    if (s == kOnline) oversize->sessionStarted();
    if (inner) inner(s, err);
  };
  if (printer && flags.splitRU) {
    recovery.onPing = [p = *printer](Duration elapsed, bool ok) { p.ping(elapsed, ok); };
  }

  // Hang-ups end the current session and dial again at once.
  SignalQueuePtr hangups = env.hangup ? env.hangup : std::make_shared<SignalQueue>(1);
  TaskGroup helpers;
  if (!env.hangup) helpers.spawn(ex, watchSIGHUP(run, hangups));
  helpers.spawn(ex, forwardHangups(run, hangups, recovery.wake, router));

  Status result = co_await maintainWith(run, std::move(*dev), std::move(options), std::move(recovery), carriers);
  run.cancel();
  co_await helpers.join();
  if (*fatal) co_return fail(*fatal);
  co_return result;
}

Status RunClient(const Context& ctx, const ClientFlags& flags, std::FILE* status, AllowedFunc allowed) {
  // Both outlive io, whose tasks may still hold the device.
  LoopThread deviceReader;
  LoopThread deviceWriter;
  asio::io_context io(1);
  std::optional<Status> result;
  ClientEnv env;
  env.status = status;
  env.allowed = std::move(allowed);
  env.deviceReaderLoop = deviceReader.executor();
  env.deviceWriterLoop = deviceWriter.executor();
  asio::co_spawn(io, drive(ctx, flags, env), [&](std::exception_ptr e, Status s) {
    if (!e) {
      result = std::move(s);
      return;
    }
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      result = fail(std::string("client failed: ") + ex.what());
    } catch (...) {
      result = fail("client failed");
    }
  });
  io.run();
  return result.value_or(fail("client failed"));
}

}  // namespace marlevo::client
