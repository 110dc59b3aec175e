// The exit role.
//
// Start-up, one step per stage (a failure ends it; the cleanups registered so
// far run in reverse order):
//   config_read       the server profile
//   config_validate   the live state, the management digest, the dashboard
//                     and the issuance handlers, the connection limit,
//                     CONNECT-IP's MTU and address limits
//   public_site       the home page
//   h2_bind           the TCP listener
//   tun_open          the TUN device
//   router_init       the packet router over the device
//   handler_init      both carriers' handler chains around the session
//                     function (the measurement around the router's Serve)
//   lease_flow_state  a leasing exit's first kernel flow observation
//   h3_bind           the UDP socket beside the TCP listener
//   issuer_bind       the issuer's local socket
// Then every service runs until the first ends or the context does: the
// router, the HTTPS server, the kernel flow monitor, the HTTP/3 server, the
// issuer socket's server, the reload on hang-up, the dashboard's sampler and
// the diagnostics flusher. A new part of the exit is one more step and one
// more entry in services().
//
// With a diagnostics collector every milestone is a record, and the end is
// reported as "server_error" (with the stage that failed) and "server_stop";
// without one the exit prints only its reload lines and returns its error.
// A dashboard without -diagnostics gets a collector of its own that writes
// nothing: it feeds the dashboard, and the exit prints as it would without.

#include "server/serve.hpp"

#include <algorithm>
#include <csignal>
#include <functional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "access/flows.hpp"
#include "api/issuance.hpp"
#include "api/management.hpp"
#include "api/socket.hpp"
#include "core/listen.hpp"
#include "core/loops.hpp"
#include "core/outcome.hpp"
#include "dashboard/dashboard.hpp"
#include "dashboard/path.hpp"
#include "diag/reason.hpp"
#include "http/h3/server.hpp"
#include "masque/admission.hpp"
#include "netdev/tun.hpp"
#include "profile/profile.hpp"
#include "server/memory.hpp"
#include "server/routes.hpp"
#include "server/services.hpp"
#include "server/udp.hpp"
#include "tunnel/server.hpp"

namespace marlevo::server {

namespace {

constexpr int kMaxConnectIPAddresses = 64;

// Cleanups registered during start-up run in reverse order on every return.
class Cleanups {
 public:
  ~Cleanups() {
    for (auto it = fns_.rbegin(); it != fns_.rend(); ++it) (*it)();
  }
  void add(std::function<void()> fn) { fns_.push_back(std::move(fn)); }

 private:
  std::vector<std::function<void()>> fns_;
};

diag::ServerRecord event(std::string name) {
  diag::ServerRecord r;
  r.event = std::move(name);
  return r;
}

// Reloads the profile on every hang-up signal until the context ends.
// With `print` the outcome is also a line on standard error.
asio::awaitable<Status> reloadOnHangup(Context ctx, std::shared_ptr<config::LiveServer> live, std::string path,
                                       diag::Collector* diagnostics, bool print) {
  asio::signal_set hangup(co_await asio::this_coro::executor, SIGHUP);
  for (;;) {
    CancelScope scope(ctx, hangup.get_executor());
    auto [ec, sig] = co_await hangup.async_wait(scope.token());
    if (ctx.done()) co_return fail(ctx.err());
    if (ec) co_return fail(Error::fromSystem(ec, "hang-up signal"));
    Status s = live->Reload(path);
    if (diagnostics) {
      diag::ServerRecord r = event(s ? "config_reloaded" : "reload_rejected");
      if (!s) {
        r.stage = "config_reload";
        r.reason = std::string(diag::safeReason(s.error(), "invalid_policy"));
      }
      diagnostics->record(std::move(r));
    }
    if (print) {
      // The operator's own console: the refusal says what to put back.
      std::string line = s ? "server profile reloaded\n" : "server profile rejected: " + s.error().text() + "\n";
      std::fputs(line.c_str(), stderr);
      std::fflush(stderr);
    }
  }
}

asio::awaitable<Status> serveHTTPS(Context ctx, std::shared_ptr<http::Server> server,
                                   std::shared_ptr<ConnectionListener> listener) {
  Status served = co_await server->serve(std::move(ctx), *listener);
  co_return served;
}

// QUIC's receive loop runs on the socket's loop.
asio::awaitable<Status> serveHTTP3(Context ctx, std::shared_ptr<quic::UdpSocket> socket,
                                   std::optional<tls::ServerContext> tls, http::HandlerPtr chain, int limit,
                                   RejectFunc reject, http::h3::ServeOptions options) {
  asio::any_io_executor loop = socket->executor();
  co_return co_await asio::co_spawn(
      loop, http::h3::ServeObserved(std::move(ctx), std::move(socket), std::move(tls), std::move(chain), limit,
                                    std::move(reject), std::move(options)),
      asio::use_awaitable);
}

asio::awaitable<Status> serveLocalIssuer(Context ctx, std::shared_ptr<ConnectionListener> listener,
                                         http::HandlerPtr handler) {
  Status served = co_await api::serveIssuer(std::move(ctx), *listener, std::move(handler));
  co_return served;
}

// One run of the exit, from reading its profile to the end of its services.
class exitRun {
 public:
  exitRun(std::string path, diag::Collector* diagnostics, EventLoops& loops)
      : path_(std::move(path)), diag_(diagnostics), printed_(diagnostics == nullptr), loops_(loops) {}

  // The collector made for the dashboard when the caller gave none.
  diag::Collector* ownCollector() const { return own_.get(); }

  // The stage and fallback reason of the step in force.
  const std::string& stage() const { return stage_; }
  const std::string& fallback() const { return fallback_; }

  asio::awaitable<Status> run(Context ctx) {
    ex_ = co_await asio::this_coro::executor;
    for (auto step : {&exitRun::readProfile, &exitRun::buildLiveState, &exitRun::buildSite, &exitRun::bindTCP,
                      &exitRun::openDevice, &exitRun::buildRouter, &exitRun::buildHandlers, &exitRun::observeFlows,
                      &exitRun::bindUDP, &exitRun::bindIssuer}) {
      if (auto s = (this->*step)(); !s) co_return fail(serviceFailure(stage_, fallback_, s.error()));
    }
    std::vector<Service> all = services();
    diag::ServerRecord ready = event("server_ready");
    ready.downlinkQueuePackets = router_->DownlinkQueueDepth();
    diag::record(diag_, std::move(ready));
    co_return co_await runServices(std::move(ctx), std::move(all));
  }

 private:
  void enter(std::string stage, std::string fallback) {
    stage_ = std::move(stage);
    fallback_ = std::move(fallback);
  }
  RejectFunc rejecter(std::string_view transport) { return diag::observer(diag_, std::string(transport)); }

  Status readProfile() {
    enter("config_read", "invalid_profile");
    return profile::Read(path_, prof_);
  }

  Status buildLiveState() {
    enter("config_validate", "invalid_policy");
    auto live = config::NewLiveServer(prof_, path_, ex_, systemClock());
    if (!live) return fail(live.error());
    live_ = *live;
    cleanups_.add([l = live_] { l->Close(); });
    if (auto s = loadManagement(); !s) return s;
    if (auto s = buildDashboard(); !s) return s;
    if (auto s = buildIssuance(); !s) return s;
    auto limit = prof_.ConnectionLimit();
    if (!limit) return fail(limit.error());
    limit_ = *limit;
    if (prof_.enableH3) {
      if (prof_.device.mtu != 1280) {
        fallback_ = "mtu_mismatch";
        return fail("CONNECT-IP requires MTU 1280");
      }
      for (const auto& peer : prof_.peers) {
        if (peer.addresses.size() > kMaxConnectIPAddresses) {
          fallback_ = "peer_address_limit";
          return fail("CONNECT-IP supports at most " + std::to_string(kMaxConnectIPAddresses) +
                      " addresses per peer");
        }
      }
    }
    diag::ServerRecord loaded = event("config_loaded");
    loaded.peerCount = int(prof_.peers.size());
    loaded.connectionLimit = limit_;
    loaded.mtu = prof_.device.mtu;
    loaded.http3 = prof_.enableH3;
    loaded.ech = prof_.ech.has_value();
    diag::record(diag_, std::move(loaded));
    return {};
  }

  // The management digest beside the issuer's profile (the source's with a
  // credential source); none when there is no token file.
  Status loadManagement() {
    if (!prof_.issuance && prof_.credentialSource.empty()) return {};
    auto digest = api::loadManagementDigest(issuerProfile());
    if (!digest) return fail(digest.error());
    management_ = *digest;
    return {};
  }

  std::string issuerProfile() const {
    return prof_.credentialSource.empty() ? path_ : profile::Relative(path_, prof_.credentialSource);
  }

  // An exit that issues credentials or mirrors them has a dashboard when
  // the issuer's directory holds a management token. It runs before the
  // issuance handlers so that they see the collector it may make.
  Status buildDashboard() {
    if (!management_) return {};
    if (!diag_) {
      auto own = diag::Collector::make(nullptr);
      if (!own) return fail(own.error());
      own_ = *own;
      diag_ = own_.get();
    }
    const std::string issuer = issuerProfile();
    auto base = dashboard::loadOrCreateDashboardPath(issuer);
    if (!base) return fail(wrapPrefix("dashboard path", base.error()));
    dashboard_ = dashboard::Dashboard::newDashboard(path_, prof_.leasePool ? "v2" : "v1", *base, *management_,
                                                    diag_->shared_from_this());
    dashboard_->stats().node().setSingleOwner(prof_.leasePool && prof_.issuance);
    return {};
  }

  // With an issuance block, the handlers of the local socket, of /v1/enroll
  // with a public quota and of /v1/admin/peers with a management token.
  // Their issuer calls run on a loop of their own.
  Status buildIssuance() {
    if (!prof_.issuance) return {};
    issuanceLoop_ = std::make_unique<LoopThread>();
    auto worker = issuanceLoop_->executor();
    localIssuance_ = api::issuanceHandler(false, live_, diag_, worker);
    if (prof_.issuance->publicLimit > 0) enroll_ = api::issuanceHandler(true, live_, diag_, worker);
    if (management_) admin_ = api::adminPeersHandler(*management_, live_, diag_, worker);
    return {};
  }

  Status buildSite() {
    enter("public_site", "site_unreadable");
    auto site = publicSite(profile::Relative(path_, prof_.homeFile));
    if (!site) return fail(site.error());
    site_ = *site;
    return {};
  }

  Status bindTCP() {
    enter("h2_bind", "listen_failed");
    auto endpoint = listenEndpoint(prof_.listen);
    if (!endpoint) return fail(endpoint.error());
    // Accepts stay on the main loop, whose own load paces them: on a thread
    // of their own, where asio's per-socket state would sit packed, a flood
    // churned the table fast enough to evict a client's new connection in
    // its handshake (the hostile-load test).
    auto tcp = http::TcpListener::listen(ex_, *endpoint);
    if (!tcp) return fail(tcp.error());
    bound_ = (*tcp)->localEndpoint();
    listener_ = std::make_shared<ConnectionListener>(std::move(*tcp), limit_, rejecter("h2"));
    cleanups_.add([l = listener_] { l->close(); });
    diag::ServerRecord ready = event("listener_ready");
    ready.transport = "h2";
    diag::record(diag_, std::move(ready));
    return {};
  }

  // One queue of the device per event loop, read and written there, so that
  // a session's packets stay on the loop of its connection.
  Status openDevice() {
    enter("tun_open", "tun_unavailable");
    std::vector<asio::any_io_executor> executors = loops_.executors();
    auto queues = netdev::OpenTUNQueues(executors, prof_.device.interface, prof_.device.mtu, oversizeNotice());
    if (!queues) return fail(queues.error());
    for (std::size_t i = 0; i < queues->size(); ++i) devices_.push_back({(*queues)[i], executors[i]});
    cleanups_.add([d = devices_] {
      for (const auto& q : d) (void)q.device->Close();
    });
    diag::ServerRecord ready = event("tun_ready");
    ready.mtu = prof_.device.mtu;
    diag::record(diag_, std::move(ready));
    return {};
  }

  // The device outlives every session: its first oversized drop is told
  // once per run, as a record (with a collector) and as a line (without
  // the caller's).
  netdev::OversizeFunc oversizeNotice() {
    auto told = std::make_shared<std::atomic<bool>>(false);
    return [told, mtu = prof_.device.mtu, diagnostics = diag_, print = printed_] {
      if (told->exchange(true)) return;
      if (diagnostics) {
        diag::ServerRecord r = event("tun_oversize_dropped");
        r.mtu = mtu;
        diagnostics->record(std::move(r));
      }
      if (!print) return;
      std::string text = netdev::oversizeWarning(mtu) + "\n";
      std::fputs(text.c_str(), stderr);
      std::fflush(stderr);
    };
  }

  Status buildRouter() {
    enter("router_init", "invalid_routing_policy");
    auto router = newSessionRouter(devices_, *live_);
    if (!router) return fail(router.error());
    router_ = *router;
    return {};
  }

  Status buildHandlers() {
    enter("handler_init", "invalid_handler");
    auto registry = live_->Access();
    carrier::SessionFunc session = diag::sessions(diag_, serveRouted(router_));
    auto tunnelHandler = tunnel::NewObservedRegistryHandler(registry, session, rejecter("h2"), site_);
    if (!tunnelHandler) return fail(tunnelHandler.error());
    h2Chain_ = fronted(wrapped(*tunnelHandler, "h2"));
    auto tlsContext = live_->TLSConfig({"h2", "http/1.1"});
    if (!tlsContext) return fail(tlsContext.error());
    http::ServerOptions options;
    options.executors = loops_.executors();
    if (diag_) options.errorLog = diag_->tlsLogSink(rejecter("h2"));
    https_ = http::Server::make(h2Chain_, *tlsContext, options);
    if (prof_.enableH3) {
      auto admission = masque::RegistryAdmission(registry, live_->owners(), rejecter("h3"));
      h3Chain_ = fronted(wrapped(masque::NewObservedHandler(site_, std::move(admission), session, rejecter("h3")), "h3"));
      auto t = live_->TLSConfig({"h3"});
      if (!t) return fail(t.error());
      h3TLS_ = std::move(*t);
    }
    return {};
  }

  // The route wrappers around a carrier's tunnel handler, innermost first:
  // the credential refresh, the ECH requirement, the diagnostics tag, the
  // issuance routes.
  http::HandlerPtr wrapped(http::HandlerPtr chain, std::string_view carrier) {
    if (live_->Access()->Dynamic()) {
      chain = withCredentialRefresh(chain, [l = live_] { return l->RefreshCredentials(); }, rejecter(carrier));
    }
    if (prof_.ech) chain = requireECH(chain, site_, rejecter(carrier));
    chain = diag::tagCarrier(diag_, std::string(carrier), chain);
    if (enroll_ || admin_) chain = api::withIssuanceRoutes(enroll_, admin_, chain);
    return chain;
  }

  // The routes in front of the carrier's chain: the dashboard first.
  http::HandlerPtr fronted(http::HandlerPtr chain) { return dashboard_ ? dashboard_->wrap(std::move(chain)) : chain; }

  Status observeFlows() {
    if (!prof_.leasePool) return {};
    enter("lease_flow_state", "address_state_unavailable");
    return access::observeKernelFlows(*live_->Access(), *prof_.leasePool);
  }

  Status bindUDP() {
    if (!prof_.enableH3) return {};
    enter("h3_bind", "listen_failed");
    // QUIC's receive loop runs on a loop of its own: a flood of
    // Initials then costs the loops that carry sessions nothing but their
    // share of the connections it makes, and a session on the main loop ends
    // as promptly as any (under a flood its end came late enough that the
    // client's next dial met "session already active").
    auto udp = server::bindUDP(loops_.listening(), bound_);
    if (!udp) return fail(udp.error());
    udp_ = *udp;
    cleanups_.add([u = udp_] { asio::post(u->executor(), [u] { u->close(); }); });
    diag::ServerRecord ready = event("listener_ready");
    ready.transport = "h3";
    diag::record(diag_, std::move(ready));
    return {};
  }

  Status bindIssuer() {
    if (!prof_.issuance) return {};
    enter("issuer_bind", "listen_failed");
    auto socket = api::listenIssuer(ex_, *prof_.issuance);
    if (!socket) return fail(socket.error());
    cleanups_.add(std::move(socket->close));
    issuerListener_ =
        std::make_shared<ConnectionListener>(std::move(socket->listener), api::kIssuerConnectionLimit, RejectFunc{},
                                             WhenFull::refuse);
    return {};
  }

  std::vector<Service> services() {
    std::vector<Service> out;
    out.push_back(watched("tun_run", "tun_io", Service{"router", [r = router_](Context c) { return r->Run(std::move(c)); }}));
    out.push_back(watched("h2_serve", "listener_failed",
                          Service{"https", [server = https_, listener = listener_](Context c) {
                                    return serveHTTPS(std::move(c), server, listener);
                                  }}));
    if (prof_.leasePool) {
      access::FlowStateRecorder flows;
      if (diag_) flows = [d = diag_](std::string_view e) { d->record(event(std::string(e))); };
      out.push_back(Service{"kernel_flows", [registry = live_->Access(), prefix = *prof_.leasePool,
                                             flows](Context c) {
                              return access::monitorKernelFlows(std::move(c), registry, prefix, flows);
                            }});
    }
    if (prof_.enableH3) {
      // Connections spread over every loop, as the HTTP/2 ones do.
      http::h3::ServeOptions h3;
      h3.loops = loops_.executors();
      out.push_back(watched("h3_serve", "listener_failed",
                            Service{"h3", [socket = udp_, tls = h3TLS_, chain = h3Chain_, limit = limit_,
                                           reject = rejecter("h3"), h3](Context c) {
                                      return serveHTTP3(std::move(c), socket, tls, chain, limit, reject, h3);
                                    }}));
    }
    if (issuerListener_) {
      out.push_back(watched("issuer_serve", "listener_failed",
                            Service{"issuer", [listener = issuerListener_, handler = localIssuance_](Context c) {
                                      return serveLocalIssuer(std::move(c), listener, handler);
                                    }}));
    }
    out.push_back(Service{"reload", [l = live_, path = path_, d = diag_, print = printed_](Context c) {
                            return reloadOnHangup(std::move(c), l, path, d, print);
                          }});
    if (dashboard_) {
      out.push_back(Service{"dashboard", [d = dashboard_](Context c) { return d->stats().run(std::move(c)); }});
    }
    if (diag_) {
      out.push_back(Service{"diagnostics", [d = diag_](Context c) { return d->run(std::move(c)); }});
    }
    out.push_back(Service{"memory", [](Context c) { return returnFreedMemory(std::move(c)); }});
    return out;
  }

  const std::string path_;
  // The caller's collector, or the dashboard's own, or none.
  diag::Collector* diag_;
  const bool printed_;  // no collector from the caller: lines on standard error
  diag::CollectorPtr own_;
  EventLoops& loops_;
  asio::any_io_executor ex_;
  std::string stage_;
  std::string fallback_;
  Cleanups cleanups_;

  profile::Server prof_;
  std::shared_ptr<config::LiveServer> live_;
  std::shared_ptr<dashboard::Dashboard> dashboard_;
  int limit_ = 0;
  http::HandlerPtr site_;
  std::shared_ptr<ConnectionListener> listener_;
  asio::ip::tcp::endpoint bound_;
  std::vector<netdev::DeviceQueue> devices_;
  std::shared_ptr<netdev::Router> router_;
  http::HandlerPtr h2Chain_;
  std::shared_ptr<http::Server> https_;
  http::HandlerPtr h3Chain_;
  std::optional<tls::ServerContext> h3TLS_;
  std::shared_ptr<quic::UdpSocket> udp_;
  std::optional<api::ManagementDigest> management_;
  http::HandlerPtr localIssuance_;
  http::HandlerPtr enroll_;
  http::HandlerPtr admin_;
  std::shared_ptr<ConnectionListener> issuerListener_;
  // Last, so that it stops first: nothing runs on it once the services end.
  std::unique_ptr<LoopThread> issuanceLoop_;
};

// With a collector: the run's end as records. A requested stop is
// "shutdown_requested"; a failure becomes "server_error" with its stage (a
// service's own, or the start-up step's) and a reason code, and the error
// the frame sees is one that it does not print.
asio::awaitable<Status> reported(Context ctx, const exitRun& run, Status result, diag::Collector& diagnostics,
                                 std::chrono::steady_clock::time_point started) {
  co_await diagnostics.drain();
  std::string outcome = "completed";
  if (!result && ctx.done() && is(result.error(), ctx.err())) {
    outcome = "shutdown_requested";
  } else if (!result) {
    const ServiceFailure* where = as<ServiceFailure>(result.error());
    diag::ServerRecord failed = event("server_error");
    failed.stage = where ? where->stage : run.stage();
    failed.reason = std::string(diag::safeReason(result.error(), where ? where->fallback : run.fallback()));
    diagnostics.record(std::move(failed));
    result = fail(marlevo::errs::diagnosticReported());
    outcome = "error";
  }
  diag::ServerRecord stop = event("server_stop");
  stop.reason = outcome;
  stop.durationMS =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  diagnostics.record(std::move(stop));
  co_return result;
}

asio::awaitable<Status> serveWith(Context ctx, std::string path, diag::Collector* diagnostics, EventLoops& loops) {
  auto started = std::chrono::steady_clock::now();
  diag::record(diagnostics, event("server_start"));
  exitRun run(std::move(path), diagnostics, loops);
  Status result = co_await run.run(ctx);
  if (auto* own = run.ownCollector()) co_await own->drain();
  if (!diagnostics) co_return result;
  co_return co_await reported(ctx, run, std::move(result), *diagnostics, started);
}

}  // namespace

Result<std::shared_ptr<netdev::Router>> newSessionRouter(std::vector<netdev::DeviceQueue> queues,
                                                        const config::LiveServer& live) {
  netdev::OwnerTable owners;
  if (auto routes = live.Access()->LeaseRoutes()) {
    owners.insert(routes->begin(), routes->end());
  } else {
    owners.insert(live.owners().begin(), live.owners().end());
  }
  netdev::RouterOptions options;
  options.downlinkDepth = kDownlinkQueueDepth;
  return netdev::NewRouter(std::move(queues), owners, options);
}

carrier::SessionFunc serveRouted(std::shared_ptr<netdev::Router> router) {
  return [router](Context ctx, std::string peerID, carrier::EndpointPtr endpoint) {
    std::string name = std::move(peerID);
    if (auto a = carrier::SessionAssignment(ctx)) name = a->address.toString();
    return router->Serve(std::move(ctx), std::move(name), std::move(endpoint));
  };
}

unsigned defaultLoops() { return std::clamp(std::thread::hardware_concurrency(), 2u, 4u); }

Status serve(const Context& ctx, const std::string& profilePath, diag::Collector* diagnostics, unsigned loops) {
  // Two tables of max_connections (TCP, and QUIC connections with a socket
  // each) and the flood's connections on their way out.
  raiseDescriptorLimit();
  EventLoops all(loops == 0 ? defaultLoops() : loops);
  return all.run(serveWith(ctx, profilePath, diagnostics, all));
}

}  // namespace marlevo::server
