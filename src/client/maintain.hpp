// The client's recovery: Supervise over Connect. Maintain re-reads the
// profile before each dial (renewing the token, trust certificates and ECH
// list without a restart), switches a dual-carrier start-up to HTTP/2 once
// after CONNECT-IP carried nothing, and maps the client's recovery settings
// onto the engine's policy.
#pragma once

#include "client/connect.hpp"
#include "client/supervise.hpp"

namespace marlevo::client {

struct RecoveryOptions {
  // A value: the network may have changed; the session is dropped and the
  // next dial follows at once with the shortest backoff.
  SignalQueuePtr wake;
  std::function<NetworkState()> physicalNetwork;
  SignalQueuePtr checkPath;
  bool verifyPath = false;
  // Automatic-selection start-up: forces verifyPath and a start-up deadline
  // of autoTimeout (not above zero or above 30 s: 30 s).
  bool autoStart = false;
  Duration autoTimeout{0};
  // The next candidate exit; ok false: none.
  std::function<asio::awaitable<std::optional<Options>>(Context ctx)> autoNext;
  std::function<bool()> autoReserveReady;
  VerdictFunc onPathCheck;
  // Re-reads the profile before each dial.
  std::function<Result<Options>()> refresh;
  StateFunc onState;
  PingFunc onPing;
  Duration minBackoff{0};
  Duration maxBackoff{0};
  // For tests; the system clock when null. Must outlive Maintain.
  Clock* clock = nullptr;
  // Where the device reader (on the loop the device was opened on) and the
  // device writer run; the caller's loop for either when empty.
  std::optional<asio::any_io_executor> deviceReaderLoop;
  std::optional<asio::any_io_executor> deviceWriterLoop;
};

inline constexpr Duration kMaxAutoTimeout = std::chrono::seconds(30);

// Supervises `device` (owned from here on and closed before returning) until
// ctx ends or the device fails; returns that cause.
asio::awaitable<Status> Maintain(Context ctx, carrier::EndpointPtr device, Options options, RecoveryOptions recovery);
// The same over the given carriers.
asio::awaitable<Status> maintainWith(Context ctx, carrier::EndpointPtr device, Options options,
                                     RecoveryOptions recovery, const Carriers& carriers);

}  // namespace marlevo::client
