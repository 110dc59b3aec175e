#include "autoselect/probe.hpp"

#include <memory>

#include <boost/asio/this_coro.hpp>

#include "autoselect/errors.hpp"
#include "carrier/protocol.hpp"
#include "client/dial.hpp"
#include "client/errors.hpp"
#include "core/channel.hpp"
#include "core/task_group.hpp"
#include "masque/client.hpp"
#include "profile/profile.hpp"
#include "quic/udp.hpp"
#include "tls/stream.hpp"

namespace marlevo::autoselect {

namespace {

struct Target {
  std::string dialAddress;
  std::string serverName;
  std::optional<tls::Roots> roots;
  Bytes echConfigList;
};

asio::awaitable<Status> probeH2(Context ctx, Target t, client::DialFunc dial) {
  auto tlsContext = tls::ClientContext::make({.roots = t.roots, .alpn = {"h2"}, .requireALPN = true});
  if (!tlsContext) co_return fail(tlsContext.error());
  std::string network = "tcp";  // named (g++ 12: see core/coro.hpp)
  auto socket = co_await dial(ctx, network, t.dialAddress);
  if (!socket) co_return fail(socket.error());
  auto stream = tls::clientStream(*tlsContext, std::move(*socket), t.serverName, t.echConfigList);
  if (!stream) co_return fail(stream.error());
  Status shaken = co_await tls::handshake(*stream, ctx, kHandshakeLimit);
  tls::ConnectionState state = tls::connectionState(stream->native_handle());
  boost::system::error_code ignored;
  stream->lowest_layer().close(ignored);
  if (!shaken) co_return fail(shaken.error());
  if (state.alpn != "h2" || (!t.echConfigList.empty() && !state.echAccepted)) co_return fail(errs::noServer());
  if (ctx.done()) co_return fail(ctx.err());
  co_return Status{};
}

asio::awaitable<Result<std::shared_ptr<quic::UdpSocket>>> listenWith(client::ListenPacketFunc listen, Context ctx,
                                                                     std::string network, std::string local) {
  auto socket = co_await listen(std::move(ctx), std::move(network), std::move(local));
  if (!socket) co_return fail(socket.error());
  co_return quic::UdpSocket::adopt(std::move(*socket));
}

asio::awaitable<Status> probeH3(Context ctx, std::string origin, Target t, client::ListenPacketFunc listen) {
  masque::DialRequest rq;
  rq.origin = std::move(origin);
  rq.dialAddress = t.dialAddress;
  rq.tls.roots = t.roots;
  rq.tls.serverName = t.serverName;
  rq.tls.echConfigList = t.echConfigList;
  if (listen) {
    rq.socketFactory = [listen](Context c, std::string network, std::string local) {
      return listenWith(listen, std::move(c), std::move(network), std::move(local));
    };
  }
  co_return co_await masque::Probe(std::move(ctx), std::move(rq));
}

// The error alone, not a Status: g++ 12 misreads a std::expected<void,
// Error> kept in the channel's optional as uninitialised.
struct Outcome {
  bool h3 = false;
  Error err;  // none: success

  Status result() const { return err ? Status(fail(err)) : Status(); }
};
using Outcomes = std::shared_ptr<Channel<Outcome>>;

asio::awaitable<void> attempt(Attempt fn, Context ctx, bool h3, Outcomes out) {
  Status s = co_await fn(ctx);
  (void)out->offer(Outcome{h3, errorOf(s)});
}

bool noUDPPath(const Error& err) { return is(err, client::errs::udpUnavailable()); }

}  // namespace

asio::awaitable<Status> dual(Context ctx, Attempt h3, Attempt h2, std::chrono::milliseconds headStart) {
  auto ex = co_await asio::this_coro::executor;
  Context both = ctx.child();
  auto outcomes = std::make_shared<Channel<Outcome>>(2);
  TaskGroup tasks;
  tasks.spawn(ex, attempt(h3, both, true, outcomes));

  Status result;
  Context headStartOver = ctx.withTimeout(headStart);
  auto first = co_await outcomes->pop(headStartOver);
  if (first) {
    // HTTP/3 answered within its head start.
    if (noUDPPath(first->err)) {
      result = co_await h2(both);
    } else {
      result = first->result();
    }
  } else if (ctx.done()) {
    result = fail(ctx.err());
  } else {
    tasks.spawn(ex, attempt(h2, both, false, outcomes));
    bool h2Failed = false, h3NoPath = false;
    for (;;) {
      auto next = co_await outcomes->pop(ctx);
      if (!next) {
        result = fail(ctx.done() ? ctx.err() : next.error());
        break;
      }
      if (!next->h3) {
        if (!next->err || h3NoPath) {
          // A success, or the failure HTTP/3 left the decision to.
          result = next->result();
          break;
        }
        h2Failed = true;
        continue;
      }
      if (!noUDPPath(next->err) || h2Failed) {
        result = next->result();
        break;
      }
      h3NoPath = true;
    }
  }
  both.cancel();
  co_await tasks.join();
  co_return result;
}

asio::awaitable<Status> check(Context ctx, Job job) {
  const client::Options& o = job.options;
  auto origin = carrier::parseOrigin(o.origin);
  if (!origin) co_return fail(errs::noServer());
  Target target{.dialAddress = o.dialAddress, .serverName = origin->host, .roots = {}, .echConfigList = {}};
  if (o.trustPEM) {
    auto roots = tls::Roots::fromPem(*o.trustPEM);
    if (!roots || roots->size() == 0) co_return fail(errs::noServer());
    target.roots = std::move(*roots);
  }
  if (o.requireECH && (!o.echConfigList || o.echConfigList->empty())) co_return fail(errs::noServer());
  if (o.echConfigList) target.echConfigList = *o.echConfigList;

  client::DialFunc dial = client::tcpDialer(client::Dialer{.timeout = kHandshakeLimit});
  client::ListenPacketFunc listen;
  if (const Network* net = ctx.value<Network>()) {
    if (!net->dial || !net->listen) co_return fail(errs::noServer());
    dial = net->dial;
    listen = net->listen;
  }

  // Named before the awaits (g++ 12: see core/coro.hpp).
  Attempt h2 = [target, dial](Context c) { return probeH2(std::move(c), target, dial); };
  Attempt h3 = [target, listen, origin = o.origin](Context c) { return probeH3(std::move(c), origin, target, listen); };
  if (o.transport == profile::kTransportH2) co_return co_await h2(ctx);
  if (o.transport == profile::kTransportH3) co_return co_await h3(ctx);
  if (o.transport == profile::kTransportH3H2) co_return co_await dual(ctx, h3, h2);
  co_return fail(errs::noServer());
}

}  // namespace marlevo::autoselect
