// Every limit, window and time-out of the engine, in one place.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tcpip/timer_wheel.hpp"

namespace marlevo::tcpip {

// Retransmission timeout (RFC 6298): the initial value, and the floor and
// ceiling of the computed one. The floor is Linux's, not the RFC's 1 s: a
// local peer answers in microseconds and a second of silence after one
// loss is what made throughput collapse under loss.
inline constexpr Time kInitialRTO = 1 * kSecond;
inline constexpr Time kMinRTO = 200 * kMillisecond;
inline constexpr Time kMaxRTO = 60 * kSecond;
// SYN or SYN-ACK transmissions before a handshake gives up (1+2+4+8+16 s).
inline constexpr unsigned kSynRetries = 5;
// Timeouts in a row before an established connection gives up.
inline constexpr unsigned kDataRetries = 12;

// Tail-loss probe (RFC 8985): twice the smoothed RTT, at least this long,
// and the peer's worst delayed ACK added when one segment is in flight.
inline constexpr Time kMinPTO = 2 * kMillisecond;
inline constexpr Time kWorstDelayedAck = 200 * kMillisecond;

// Delayed ACK: an ACK for a single in-order segment waits this long for data
// to ride on (two segments, or anything out of order, are acknowledged at
// the end of the batch they came in).
inline constexpr Time kDelayedAck = 10 * kMillisecond;

// Zero-window probes back off from the RTO up to this.
inline constexpr Time kMaxPersist = 60 * kSecond;

// TIME-WAIT is kept short (a user-space endpoint cannot be confused by a
// previous incarnation it never saw) and bounded: the oldest goes when more
// would be held.
inline constexpr Time kTimeWait = 2 * kSecond;
inline constexpr std::size_t kMaxTimeWait = 1024;
// A connection the application has closed gets this long to finish its
// FIN exchange (FIN-WAIT-2, LAST-ACK, CLOSING) before it is dropped.
inline constexpr Time kOrphanTimeout = 30 * kSecond;
// A held SYN the caller has not decided on is dropped after this.
inline constexpr Time kHeldTimeout = 30 * kSecond;

// Challenge ACKs (RFC 5961) per second, across the engine.
inline constexpr unsigned kChallengeAcksPerSecond = 1000;

// Out-of-order ranges a receiver keeps; data that would need another is
// dropped (the sender retransmits it).
inline constexpr std::size_t kMaxOutOfOrder = 16;
// Segments a connection sends in one turn before the next one gets the link.
inline constexpr std::size_t kTransmitQuantum = 16;

// The smallest MSS taken from a peer (Linux's floor): a smaller one would
// only make the peer's segments tiny and ours a flood.
inline constexpr std::uint16_t kMinMSS = 88;
// The MSS assumed when the peer gives none (RFC 9293, RFC 8200).
inline constexpr std::uint16_t kDefaultMSS4 = 536;
inline constexpr std::uint16_t kDefaultMSS6 = 1220;

// Defaults of the engine's options.
inline constexpr std::size_t kDefaultLinkQueue = 128;
inline constexpr std::size_t kDefaultMaxConnections = 4096;
inline constexpr std::size_t kDefaultMaxHeld = 1024;
inline constexpr std::size_t kDefaultSendBuffer = 4 * 1024 * 1024;
// A send buffer starts this large (or at the largest allowed, when that is
// smaller) and doubles while the congestion window could use more of it.
// (The engine's option; the stack's connections use this.)
inline constexpr std::size_t kInitialSendBuffer = 256 * 1024;
inline constexpr std::size_t kDefaultReceiveBuffer = 256 * 1024;
// All receive windows together stay within this many full segments, so that
// many fast senders cannot overflow the device queue in front of the
// engine (a Linux TUN device holds 500 packets).
inline constexpr std::size_t kDefaultReceiveBudgetSegments = 384;
// A connection's share of that budget is never below this many segments.
inline constexpr std::size_t kMinShareSegments = 4;
// Spare connection buffers kept for reuse.
inline constexpr std::size_t kSpareBuffers = 64;

}  // namespace marlevo::tcpip
