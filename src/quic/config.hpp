// Transport settings of a QUIC endpoint. The defaults are the settings both
// ends of the tunnel use; tests shorten the timers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace marlevo::quic {

struct TransportConfig {
  bool datagrams = true;
  // Size of the first Initial packets (and the largest packet sent before
  // path MTU discovery raises it).
  std::size_t initialPacketSize = 1360;
  std::chrono::milliseconds handshakeTimeout{5'000};
  std::chrono::milliseconds idleTimeout{45'000};
  // A PING after this long without sending; zero turns keep-alive off.
  std::chrono::milliseconds keepAlive{20'000};
  std::uint64_t maxIncomingBidiStreams = 4;
  std::uint64_t maxIncomingUniStreams = 4;
  // Receive windows: the initial values are advertised, and auto-tuning may
  // grow them up to the maximum.
  std::uint64_t streamWindow = 32'768;
  std::uint64_t maxStreamWindow = 65'536;
  std::uint64_t connectionWindow = 131'072;
  std::uint64_t maxConnectionWindow = 262'144;
};

// How long a Retry token stays valid after the server minted it.
inline constexpr std::chrono::seconds kRetryTokenLifetime{10};
// Queued outgoing datagrams per connection; more are dropped and counted.
inline constexpr std::size_t kDatagramSendQueue = 256;
// Received datagrams waiting for a reader; more are dropped and counted.
inline constexpr std::size_t kDatagramReceiveQueue = 1024;
// Largest DATAGRAM frame we accept.
inline constexpr std::uint64_t kMaxDatagramFrame = 65'535;
// Packets written and sent in one batch.
inline constexpr std::size_t kSendBatch = 32;
// The shortest pause pacing makes between bursts.
inline constexpr std::chrono::nanoseconds kPacingGranularity{1'000'000};
// Length of the connection IDs we issue.
inline constexpr std::size_t kConnectionIdLength = 18;

}  // namespace marlevo::quic
