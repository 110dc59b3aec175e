// The exit's diagnostics collector: privacy-filtered JSON lines on standard
// error (with -diagnostics), and the live figures and event history the
// dashboard reads.
//
// Nothing it writes names a client: peers appear as a keyed digest whose key
// is drawn at start and never written (so the digest changes with every
// start), sessions as random identifiers, errors as reason codes
// (safeReason). Rejections are counted by (transport, reason): the first of a
// kind is written at once, the rest as one record per kind at the next
// flush.
//
// Every operation also exists as a free function over a Collector* that may
// be null, and is then a no-op that costs the data path nothing: the session
// wrapper hands back the inner handler unchanged and the observer is empty.
//
// Locks: mu_ guards everything but the sessions' packet counters, which the
// packet paths update with atomics; lines are written under mu_, so they
// never interleave. Nothing is called out of the collector under mu_.
#pragma once

#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "carrier/admission.hpp"
#include "core/clock.hpp"
#include "core/signal.hpp"
#include "diag/history.hpp"
#include "diag/measured.hpp"
#include "diag/record.hpp"
#include "diag/trace.hpp"
#include "http/http.hpp"

namespace marlevo::diag {

// How often run() writes aggregated rejections and session statistics.
inline constexpr std::chrono::seconds kFlushInterval{30};
// The event history the dashboard asks for.
inline constexpr std::size_t kDashboardEvents = 100;

// What the carrier tag leaves in a request's context for the session
// wrapper: the transport and the connection's TLS state and exporter.
struct ObservedTLS {
  std::string transport;
  std::optional<tls::ConnectionState> state;
  Exporter exporter;
};

struct DashboardEvent {
  SystemTime time;
  std::string event;
  std::string transport;
  std::string reason;
  std::uint64_t count = 0;
};

// The live figures at one moment; the dashboard computes the rates.
struct VPNSample {
  SystemTime time;
  std::uint64_t active = 0;
  std::uint64_t h2 = 0;
  std::uint64_t h3 = 0;
  std::optional<double> rxBps;
  std::optional<double> txBps;
  std::uint64_t rxBytes = 0;
  std::uint64_t txBytes = 0;
};

class Collector : public std::enable_shared_from_this<Collector> {
 public:
  // Writes lines to `out` when given; without it the collector only keeps
  // counters and history (a dashboard without -diagnostics). Fails only
  // when the random source does.
  static Result<std::shared_ptr<Collector>> make(std::FILE* out, Clock& clock = systemClock());

  // Fills version, component and time and writes the record.
  void record(ServerRecord r);
  // A reporter of rejections on `transport`.
  RejectFunc observer(std::string transport);
  // The session handler that measures each session around `inner`.
  carrier::SessionFunc sessions(carrier::SessionFunc inner);
  // Tags each request with `transport` and its connection's TLS state.
  http::HandlerPtr carrier(std::string transport, http::HandlerPtr inner);
  // The HTTP/2 server's error log: its TLS handshake errors are reported
  // as "tls_handshake"; every line is swallowed.
  std::function<void(std::string_view line)> tlsLogSink(RejectFunc reject);

  // Writes the aggregated rejections, and with `stats` one "session_stats"
  // record per open session.
  void flush(bool stats);
  // Flushes with statistics every kFlushInterval until ctx ends; returns
  // ctx's error.
  asio::awaitable<Status> run(Context ctx);
  // Refuses new sessions and rejections, waits until every open session has
  // written its close, then flushes without statistics.
  asio::awaitable<void> drain();

  // Keeps the newest `capacity` events for the dashboard (0: none).
  void keepEvents(std::size_t capacity);
  VPNSample dashboardSample(SystemTime now);
  std::vector<DashboardEvent> events();

  // The peer's digest for this run: 24 hex digits of HMAC-SHA-256.
  std::string peerDigest(std::string_view peerID) const;

  Collector(std::FILE* out, Clock& clock, std::array<std::uint8_t, 32> key);

 private:
  struct Rejection {
    std::string transport;
    std::string reason;
    auto operator<=>(const Rejection&) const = default;
  };

  void writeLocked(ServerRecord r);
  void reject(const std::string& transport, std::string_view reason);
  asio::awaitable<Status> measure(carrier::SessionFunc inner, Context ctx, std::string peerID,
                                  carrier::EndpointPtr endpoint);
  ServerRecord sessionRecord(const measuredSession& s, std::string event, std::string reason) const;

  std::FILE* const out_;
  Clock& clock_;
  const std::array<std::uint8_t, 32> key_;

  std::mutex mu_;
  std::map<Rejection, std::uint64_t> rejected_;
  std::set<measuredSession*> active_;
  std::uint64_t closedRx_ = 0;
  std::uint64_t closedTx_ = 0;
  History<DashboardEvent> events_;
  bool closing_ = false;
  int open_ = 0;    // sessions between their open and close records
  Signal allClosed_;  // open_ dropped to 0
};

using CollectorPtr = std::shared_ptr<Collector>;

// The same over a collector that may be absent.
void record(Collector* c, ServerRecord r);
RejectFunc observer(Collector* c, std::string transport);
carrier::SessionFunc sessions(Collector* c, carrier::SessionFunc inner);
http::HandlerPtr tagCarrier(Collector* c, std::string transport, http::HandlerPtr inner);

}  // namespace marlevo::diag
