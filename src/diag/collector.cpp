#include "diag/collector.hpp"

#include "carrier/admission.hpp"
#include "core/random.hpp"
#include "diag/reason.hpp"
#include "tls/crypto.hpp"

namespace marlevo::diag {

namespace {

constexpr std::size_t kDigestBytes = 12;
constexpr std::size_t kSessionIDBytes = 12;
// The HTTP/2 server's own line for a failed handshake.
constexpr std::string_view kTLSErrorLine = "http: TLS handshake error";

std::int64_t wholeMilliseconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The error a closed session is reported by: the credential's end when that
// is what cancelled it, else a cancellation's cause, else the handler's.
Error closingError(const Context& ctx, const Status& handled) {
  Error cause = ctx.cause();
  if (cause && is(cause, carrier::errs::credentialRejected())) return cause;
  if (!handled && is(handled.error(), errs::canceled()) && cause) return cause;
  return handled ? Error{} : handled.error();
}

}  // namespace

Result<std::shared_ptr<Collector>> Collector::make(std::FILE* out, Clock& clock) {
  std::array<std::uint8_t, 32> key;
  if (auto s = randomBytes(key); !s) return fail(s.error());
  return std::make_shared<Collector>(out, clock, key);
}

Collector::Collector(std::FILE* out, Clock& clock, std::array<std::uint8_t, 32> key)
    : out_(out), clock_(clock), key_(key) {}

// ---- Records --------------------------------------------------------------

void Collector::record(ServerRecord r) {
  std::lock_guard lock(mu_);
  writeLocked(std::move(r));
}

void Collector::writeLocked(ServerRecord r) {
  r.time = clock_.now();
  if (out_) {
    // Write errors are ignored: diagnostics never stop the server.
    std::string line = encodeLine(r);
    (void)std::fwrite(line.data(), 1, line.size(), out_);
    (void)std::fflush(out_);
  }
  if (events_.capacity() > 0 && r.event != "session_stats") {
    events_.add(DashboardEvent{r.time, r.event, r.transport, r.reason, r.count});
  }
}

std::string Collector::peerDigest(std::string_view peerID) const {
  auto mac = tls::hmacSHA256(key_, std::span(reinterpret_cast<const std::uint8_t*>(peerID.data()), peerID.size()));
  return hexEncode(std::span(mac).first(kDigestBytes));
}

// ---- Rejections -----------------------------------------------------------

RejectFunc Collector::observer(std::string transport) {
  return [self = shared_from_this(), transport = std::move(transport)](std::string_view reason) {
    self->reject(transport, reason);
  };
}

void Collector::reject(const std::string& transport, std::string_view reason) {
  std::lock_guard lock(mu_);
  if (closing_) return;
  auto [it, fresh] = rejected_.try_emplace(Rejection{transport, std::string(reason)}, 0);
  if (!fresh) {
    ++it->second;
    return;
  }
  ServerRecord r;
  r.event = "admission_rejected";
  r.transport = transport;
  r.reason = std::string(reason);
  r.count = 1;
  writeLocked(std::move(r));
}

std::function<void(std::string_view)> Collector::tlsLogSink(RejectFunc reject) {
  return [reject = std::move(reject)](std::string_view line) {
    if (reject && line.size() >= 25 && line.starts_with(kTLSErrorLine)) reject("tls_handshake");
  };
}

void Collector::flush(bool stats) {
  std::lock_guard lock(mu_);
  for (const auto& [kind, count] : rejected_) {
    if (count == 0) continue;
    ServerRecord r;
    r.event = "admission_rejected";
    r.transport = kind.transport;
    r.reason = kind.reason;
    r.count = count;
    writeLocked(std::move(r));
  }
  rejected_.clear();
  if (!stats || !out_) return;
  for (const measuredSession* s : active_) writeLocked(sessionRecord(*s, "session_stats", ""));
}

asio::awaitable<Status> Collector::run(Context ctx) {
  for (;;) {
    if (auto s = co_await clock_.sleep(ctx, kFlushInterval); !s) co_return s;
    flush(true);
  }
}

asio::awaitable<void> Collector::drain() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      if (open_ == 0) break;
    }
    co_await allClosed_.wait();
  }
  flush(false);
}

// ---- Sessions ---------------------------------------------------------------

ServerRecord Collector::sessionRecord(const measuredSession& s, std::string event, std::string reason) const {
  ServerRecord r = s.base();
  r.event = std::move(event);
  r.reason = std::move(reason);
  r.durationMS = wholeMilliseconds(clock_.monotonic() - s.started());
  r.totals = s.totals();
  return r;
}

carrier::SessionFunc Collector::sessions(carrier::SessionFunc inner) {
  return [self = shared_from_this(), inner = std::move(inner)](Context ctx, std::string peerID,
                                                             carrier::EndpointPtr endpoint) {
    return self->measure(inner, std::move(ctx), std::move(peerID), std::move(endpoint));
  };
}

asio::awaitable<Status> Collector::measure(carrier::SessionFunc inner, Context ctx, std::string peerID,
                                           carrier::EndpointPtr endpoint) {
  const ObservedTLS* seen = ctx.value<ObservedTLS>();
  ServerRecord base;
  if (seen) base.transport = seen->transport;
  base.peer = peerDigest(peerID);
  std::array<std::uint8_t, kSessionIDBytes> id{};
  (void)randomBytes(id);
  base.session = hexEncode(id);
  if (seen && seen->state) base.trace = TraceID(&*seen->state, seen->exporter);
  auto measured = std::make_shared<measuredSession>(endpoint, std::move(base), clock_.monotonic());
  {
    std::lock_guard lock(mu_);
    if (closing_) {
      (void)endpoint->Close();
      co_return Status{};
    }
    ++open_;
    active_.insert(measured.get());
    writeLocked(sessionRecord(*measured, "session_open", ""));
  }
  carrier::EndpointPtr asEndpoint = measured;
  Status handled = co_await inner(ctx, peerID, asEndpoint);
  Error err = closingError(ctx, handled);
  {
    std::lock_guard lock(mu_);
    PacketTotals t = measured->totals();
    closedRx_ += t.rxBytes;
    closedTx_ += t.txBytes;
    active_.erase(measured.get());
    writeLocked(sessionRecord(*measured, "session_close", std::string(safeReason(err, "stream_io"))));
    if (--open_ == 0 && closing_) allClosed_.notify();
  }
  co_return handled;
}

// ---- The carrier tag -------------------------------------------------------

http::HandlerPtr Collector::carrier(std::string transport, http::HandlerPtr inner) {
  return http::handlerFunc(
      [transport = std::move(transport), inner = std::move(inner)](http::ResponseWriter& w,
                                                                   http::Request& r) -> asio::awaitable<void> {
        ObservedTLS seen{transport, r.tls(), r.connection ? r.connection->exportKeyingMaterial : Exporter{}};
        r.context = r.context.withValue(std::move(seen));
        co_await inner->serve(w, r);
      });
}

// ---- The dashboard's view ----------------------------------------------------

void Collector::keepEvents(std::size_t capacity) {
  std::lock_guard lock(mu_);
  events_.setCapacity(capacity);
}

VPNSample Collector::dashboardSample(SystemTime now) {
  std::lock_guard lock(mu_);
  VPNSample s;
  s.time = now;
  s.rxBytes = closedRx_;
  s.txBytes = closedTx_;
  for (const measuredSession* m : active_) {
    ++s.active;
    if (m->base().transport == "h2") ++s.h2;
    if (m->base().transport == "h3") ++s.h3;
    PacketTotals t = m->totals();
    s.rxBytes += t.rxBytes;
    s.txBytes += t.txBytes;
  }
  return s;
}

std::vector<DashboardEvent> Collector::events() {
  std::lock_guard lock(mu_);
  return events_.newestFirst();
}

// ---- A collector that may be absent ----------------------------------------

void record(Collector* c, ServerRecord r) {
  if (c) c->record(std::move(r));
}

RejectFunc observer(Collector* c, std::string transport) {
  return c ? c->observer(std::move(transport)) : RejectFunc{};
}

carrier::SessionFunc sessions(Collector* c, carrier::SessionFunc inner) {
  return c ? c->sessions(std::move(inner)) : std::move(inner);
}

http::HandlerPtr tagCarrier(Collector* c, std::string transport, http::HandlerPtr inner) {
  return c ? c->carrier(std::move(transport), std::move(inner)) : std::move(inner);
}

}  // namespace marlevo::diag
