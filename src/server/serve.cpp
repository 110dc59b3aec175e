#include "server/serve.hpp"

#include <charconv>
#include <csignal>
#include <functional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "access/flows.hpp"
#include "core/log.hpp"
#include "core/loops.hpp"
#include "netdev/tun.hpp"
#include "profile/profile.hpp"
#include "masque/admission.hpp"
#include "server/udp.hpp"
#include "server/routes.hpp"
#include "server/services.hpp"
#include "tunnel/server.hpp"

namespace marlevo::server {

namespace {

using namespace std::chrono_literals;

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

// The start-up step that is current, for the failure it may end with.
struct Step {
  std::string stage;
  std::string fallback;
};

Result<asio::ip::tcp::endpoint> listenEndpoint(const std::string& listen) {
  auto hp = splitHostPort(listen);
  if (!hp) return fail(wrapPrefix("listen " + listen, hp.error()));
  unsigned port = 0;
  auto [p, ec] = std::from_chars(hp->second.data(), hp->second.data() + hp->second.size(), port);
  if (hp->second.empty() || ec != std::errc{} || p != hp->second.data() + hp->second.size() || port > 65535) {
    return fail("listen " + listen + ": invalid port");
  }
  if (hp->first.empty()) return asio::ip::tcp::endpoint(asio::ip::address_v6::any(), std::uint16_t(port));
  auto ip = IPAddr::parse(hp->first);
  if (!ip) return fail("listen " + listen + ": the host must be an IP address");
  boost::system::error_code bad;
  auto addr = asio::ip::make_address(ip->toString(), bad);
  if (bad) return fail("listen " + listen + ": " + bad.message());
  return asio::ip::tcp::endpoint(addr, std::uint16_t(port));
}

// Reloads the profile on every hang-up signal until the context ends.
asio::awaitable<Status> reloadOnHangup(Context ctx, std::shared_ptr<config::LiveServer> live, std::string path,
                                       Diagnostics* diagnostics) {
  asio::signal_set hangup(co_await asio::this_coro::executor, SIGHUP);
  for (;;) {
    CancelScope scope(ctx, hangup.get_executor());
    auto [ec, sig] = co_await hangup.async_wait(scope.token());
    if (ctx.done()) co_return fail(ctx.err());
    if (ec) co_return fail(Error::System(ec, "hang-up signal"));
    Status s = live->Reload(path);
    if (diagnostics) {
      diagnostics->record(s ? "config_reloaded" : "reload_rejected");
    } else {
      std::fputs(s ? "server profile reloaded\n" : "server profile rejected\n", stderr);
      std::fflush(stderr);
    }
  }
}

asio::awaitable<Status> serveHTTPS(Context ctx, std::shared_ptr<http::Server> server,
                                   std::shared_ptr<ConnectionListener> listener) {
  Status served = co_await server->serve(std::move(ctx), *listener);
  co_return served;
}

asio::awaitable<Status> run(Context ctx, std::string path, Diagnostics* diagnostics, EventLoops& loops,
                            asio::any_io_executor deviceLoop) {
  Cleanups cleanups;
  Step step{"config_read", "invalid_profile"};
  auto failed = [&](const Error& e) { return fail(serviceFailure(step.stage, step.fallback, e)); };
  auto record = [&](std::string_view event) {
    if (diagnostics) diagnostics->record(event);
  };
  auto rejecter = [&](std::string_view carrier) -> carrier::RejectFunc {
    return diagnostics ? diagnostics->rejecter(carrier) : carrier::RejectFunc{};
  };
  auto ex = co_await asio::this_coro::executor;

  record("server_start");
  profile::Server prof;
  if (auto s = profile::Read(path, prof); !s) co_return failed(s.error());

  step = {"config_validate", "invalid_policy"};
  auto live = config::NewLiveServer(prof, path, ex, systemClock());
  if (!live) co_return failed(live.error());
  cleanups.add([l = *live] { l->Close(); });
  auto limit = prof.ConnectionLimit();
  if (!limit) co_return failed(limit.error());
  if (prof.enableH3) {
    if (prof.device.mtu != 1280) {
      step.fallback = "mtu_mismatch";
      co_return failed(Error::New("CONNECT-IP requires MTU 1280"));
    }
    for (const auto& peer : prof.peers) {
      if (peer.addresses.size() > kMaxConnectIPAddresses) {
        step.fallback = "peer_address_limit";
        co_return failed(Error::New("CONNECT-IP supports at most " + std::to_string(kMaxConnectIPAddresses) +
                                    " addresses per peer"));
      }
    }
  }
  record("config_loaded");

  step = {"public_site", "site_unreadable"};
  auto site = publicSite(profile::Relative(path, prof.homeFile));
  if (!site) co_return failed(site.error());

  step = {"h2_bind", "listen_failed"};
  auto endpoint = listenEndpoint(prof.listen);
  if (!endpoint) co_return failed(endpoint.error());
  auto tcp = http::TcpListener::listen(ex, *endpoint);
  if (!tcp) co_return failed(tcp.error());
  const asio::ip::tcp::endpoint bound = (*tcp)->localEndpoint();
  auto listener = std::make_shared<ConnectionListener>(std::move(*tcp), *limit, rejecter("h2"));
  cleanups.add([listener] { listener->close(); });
  record("listener_ready");

  step = {"tun_open", "tun_unavailable"};
  // The device outlives every session: its first oversized drop is told
  // once per run.
  auto oversizeTold = std::make_shared<std::atomic<bool>>(false);
  auto device = netdev::OpenTUN(deviceLoop, prof.device.interface, prof.device.mtu,
                                [oversizeTold, mtu = prof.device.mtu, quiet = diagnostics != nullptr] {
                                  if (oversizeTold->exchange(true) || quiet) return;
                                  std::string text = netdev::oversizeWarning(mtu) + "\n";
                                  std::fputs(text.c_str(), stderr);
                                  std::fflush(stderr);
                                });
  if (!device) co_return failed(device.error());
  cleanups.add([d = *device] { (void)d->Close(); });
  record("tun_ready");

  step = {"router_init", "invalid_routing_policy"};
  auto router = newSessionRouter(*device, **live);
  if (!router) co_return failed(router.error());

  step = {"handler_init", "invalid_handler"};
  auto registry = (*live)->Access();
  auto tunnelHandler = tunnel::NewObservedRegistryHandler(registry, serveRouted(*router), rejecter("h2"), *site);
  if (!tunnelHandler) co_return failed(tunnelHandler.error());
  // Both carriers pass the same wrappers, each reporting as itself.
  auto wrapped = [&](http::HandlerPtr chain, std::string_view carrier) {
    if (registry->Dynamic()) {
      chain = withCredentialRefresh(chain, [l = *live] { return l->RefreshCredentials(); }, rejecter(carrier));
    }
    if (prof.ech) chain = requireECH(chain, *site, rejecter(carrier));
    return chain;
  };
  http::HandlerPtr chain = wrapped(*tunnelHandler, "h2");
  auto tlsContext = (*live)->TLSConfig({"h2", "http/1.1"});
  if (!tlsContext) co_return failed(tlsContext.error());
  http::HandlerPtr h3Chain;
  std::optional<tls::ServerContext> h3TLS;
  if (prof.enableH3) {
    auto admission = masque::RegistryAdmission(registry, (*live)->Owners(), rejecter("h3"));
    h3Chain = wrapped(masque::NewObservedHandler(*site, std::move(admission), serveRouted(*router), rejecter("h3")),
                      "h3");
    auto t = (*live)->TLSConfig({"h3"});
    if (!t) co_return failed(t.error());
    h3TLS = std::move(*t);
  }
  http::ServerOptions options;
  options.executors = loops.executors();
  auto httpServer = http::Server::make(chain, *tlsContext, options);

  std::vector<Service> services;
  services.push_back(watched("tun_run", "tun_io",
                             Service{"router", [r = *router, deviceLoop](Context c) {
                                       return asio::co_spawn(deviceLoop, r->Run(std::move(c)), asio::use_awaitable);
                                     }}));
  services.push_back(watched("h2_serve", "listener_failed",
                             Service{"https", [httpServer, listener](Context c) {
                                       return serveHTTPS(std::move(c), httpServer, listener);
                                     }}));

  if (auto pool = prof.leasePool) {
    step = {"lease_flow_state", "address_state_unavailable"};
    if (auto s = access::observeKernelFlows(*registry, *pool); !s) co_return failed(s.error());
    services.push_back(Service{"kernel_flows", [registry, prefix = *pool](Context c) {
                                 return access::monitorKernelFlows(std::move(c), registry, prefix, {});
                               }});
  }
  if (prof.enableH3) {
    step = {"h3_bind", "listen_failed"};
    auto udp = bindUDP(ex, bound);
    if (!udp) co_return failed(udp.error());
    cleanups.add([u = *udp] { u->close(); });
    record("listener_ready");
    services.push_back(watched("h3_serve", "listener_failed",
                               Service{"h3", [socket = *udp, h3TLS, h3Chain, limit = *limit,
                                              reject = rejecter("h3")](Context c) {
                                         return masque::ServeObserved(std::move(c), socket, h3TLS, h3Chain, limit,
                                                                      reject);
                                       }}));
  }

  services.push_back(Service{"reload", [l = *live, path, diagnostics](Context c) {
                               return reloadOnHangup(std::move(c), l, path, diagnostics);
                             }});
  record("server_ready");
  co_return co_await runServices(ctx, std::move(services));
}

}  // namespace

Result<std::shared_ptr<netdev::Router>> newSessionRouter(carrier::EndpointPtr device, const config::LiveServer& live) {
  netdev::OwnerTable owners;
  if (auto routes = live.Access()->LeaseRoutes()) {
    owners.insert(routes->begin(), routes->end());
  } else {
    owners.insert(live.Owners().begin(), live.Owners().end());
  }
  return netdev::NewRouterWithDownlink(std::move(device), owners, kDownlinkQueueDepth);
}

carrier::SessionFunc serveRouted(std::shared_ptr<netdev::Router> router) {
  return [router](Context ctx, std::string peerID, carrier::EndpointPtr stream) {
    std::string name = std::move(peerID);
    if (auto a = carrier::SessionAssignment(ctx)) name = a->address.toString();
    return router->Serve(std::move(ctx), std::move(name),
                         std::move(stream));
  };
}

Status serve(const Context& ctx, const std::string& profilePath, Diagnostics* diagnostics) {
  // The device and the router's device pumps run on a loop of their own;
  // it outlives the loops, whose tasks may still hold the device.
  LoopThread device;
  EventLoops loops;
  return loops.run(run(ctx, profilePath, diagnostics, loops, device.executor()));
}

}  // namespace marlevo::server
