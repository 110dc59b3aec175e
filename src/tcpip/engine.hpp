// The endpoint engine: a user-space TCP/IP endpoint fed with whole IP
// packets and a clock, and read back as whole IP packets. It is pure and
// single-threaded: every call runs to completion, nothing waits, and what
// happens to a connection is reported through EngineHandler at the end of
// the call that caused it. The Asio glue (stack.hpp) drives one on an event
// loop; tests drive one directly with segments and times.
//
// Per inbound packet (input):
//   1. parse and checksum IP (IPv6 extension headers walked), drop what is
//      malformed, and (unless promiscuous) what is not for a held address;
//      fragments are reassembled (reassembly.hpp) and go on as one packet;
//   2. TCP goes to its connection by four-tuple; a SYN without one becomes a
//      held request that the handler decides on later (accept or refuse);
//      anything else without one is answered with a reset (RFC 9293);
//   3. UDP and ICMP go to the handler as they are.
// Outbound packets are written into a fixed ring of linkQueue slots that
// the caller drains (outbound / release). A connection sends only when it
// gets its turn in flush() and only while a slot is free, so the ring is the
// send budget: a slow link holds the data in the connections' send buffers,
// never in an unbounded queue, and connections take turns (a quantum of
// segments each) so that one cannot starve the others.
//
// Nothing is allocated per segment: slots, the connection table and, once a
// connection is set up, its rings and scoreboard are reused; a send buffer
// grows (by doubling, from kInitialSendBuffer) only while the congestion
// window could use more of it, and only between the user's writes. Memory
// per connection is bounded: sendBuffer + receiveBuffer + a scoreboard of
// sendBuffer/256 records (24 bytes each, 64 to 4096) while it sends and receives;
// nothing beyond the control block while a SYN is held or, once its user
// has let go, in TIME-WAIT.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "tcpip/address.hpp"
#include "tcpip/congestion.hpp"
#include "tcpip/connection.hpp"
#include "tcpip/reassembly.hpp"
#include "tcpip/ring.hpp"
#include "tcpip/timer_wheel.hpp"
#include "tcpip/wire.hpp"

namespace marlevo::tcpip {

namespace errs {
const Error& tooManyConnections();  // "too many connections"
const Error& noLocalAddress();      // "no local address for the destination"
const Error& notSpoofing();         // "source address not held by the stack"
const Error& invalidOptions();      // "invalid stack options"
const Error& portsExhausted();      // "no free local port"
}  // namespace errs

struct EngineOptions {
  // Largest IP packet in either direction (1280 to 65535).
  int mtu = 1500;
  // Addresses the engine answers for and sends from.
  std::vector<Address> addresses;
  // Take packets for any destination (passive opens and datagrams).
  bool promiscuous = false;
  // Send from any source address (answering as the destination dialled).
  bool spoofing = false;
  // Passive opens: hold SYNs for the handler; without, they are reset.
  bool listen = false;
  std::size_t linkQueue = kDefaultLinkQueue;
  std::size_t maxConnections = kDefaultMaxConnections;
  std::size_t maxHeld = kDefaultMaxHeld;
  // The size a send buffer starts at (at most sendBuffer) and the largest
  // it grows to (see above).
  std::size_t initialSendBuffer = kInitialSendBuffer;
  std::size_t sendBuffer = kDefaultSendBuffer;
  std::size_t receiveBuffer = kDefaultReceiveBuffer;
  // Bytes of receive window across all connections; 0 is
  // kDefaultReceiveBudgetSegments full segments.
  std::size_t receiveBudget = 0;
  CongestionAlgorithm congestion = CongestionAlgorithm::cubic;
  // Keys the tuple hash, the initial sequence numbers and timestamps.
  std::uint64_t secret = 0;
};

struct ConnID {
  std::uint32_t index = Connection::kNone;
  std::uint32_t generation = 0;
  bool valid() const { return index != Connection::kNone; }
  friend bool operator==(const ConnID&, const ConnID&) = default;
};

struct EngineStats {
  std::uint64_t packetsIn = 0;
  std::uint64_t packetsOut = 0;
  std::uint64_t malformed = 0;
  std::uint64_t notLocal = 0;
  std::uint64_t fragments = 0;      // fragments taken in
  std::uint64_t reassembled = 0;    // whole packets they made
  std::uint64_t otherProtocol = 0;
  std::uint64_t segmentsIn = 0;
  std::uint64_t segmentsOut = 0;
  std::uint64_t retransmits = 0;
  std::uint64_t timeouts = 0;
  std::uint64_t probes = 0;         // tail-loss probes
  std::uint64_t recoveries = 0;     // fast recoveries entered
  std::uint64_t resetsSent = 0;
  std::uint64_t challengeAcks = 0;
  std::uint64_t synsDropped = 0;    // held requests or the table full
  std::uint64_t outOfOrderDropped = 0;
  std::uint64_t datagramsIn = 0;
  std::uint64_t icmpIn = 0;
  std::uint64_t linkFull = 0;       // packets the caller offered while the ring was full
  std::uint64_t opened = 0;
};

// What the engine reports. Calls come at the end of the engine call that
// caused them; a handler must not call back into the engine from them.
class EngineHandler {
 public:
  virtual ~EngineHandler() = default;
  // A SYN for `t` is held: decide with accept() or refuse().
  virtual void onRequest(ConnID id, const Tuple& t) = 0;
  // Events (kReadable...) for the connection whose user is `user`;
  // `reason` tells why when kClosed is among them.
  virtual void onEvents(void* user, std::uint8_t events, CloseReason reason) = 0;
  // A UDP datagram for t.local:t.localPort from t.remote:t.remotePort.
  virtual void onDatagram(const Tuple& t, std::span<const std::uint8_t> payload) = 0;
  // An ICMP or ICMPv6 packet, whole.
  virtual void onICMP(std::span<const std::uint8_t> packet) = 0;
};

class Engine {
 public:
  // Options are checked by validate(); the constructor trusts them.
  static Status validate(const EngineOptions& o);
  Engine(EngineOptions options, EngineHandler& handler, Time now);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // --- Packets in and out.
  // One inbound IP packet (not kept).
  void input(std::span<const std::uint8_t> packet, Time now);
  // Gives connections with something to send their turns while slots are
  // free. Call after a batch of input, after application calls, and after
  // release().
  void flush(Time now);
  std::size_t outboundSize() const { return outCount_; }
  std::span<const std::uint8_t> outbound(std::size_t i) const;
  // Frees the first n outbound packets.
  void release(std::size_t n);
  // Offers a whole IP packet from the caller (an ICMP answer, say);
  // false when the ring is full or the source is not the engine's to use.
  bool sendRaw(std::span<const std::uint8_t> packet);
  // A UDP datagram from t.local:t.localPort to t.remote:t.remotePort, in
  // fragments when it does not fit the MTU. False when the ring has not
  // room for all of it, or the source is not the engine's to use.
  bool sendUDP(const Tuple& t, std::span<const std::uint8_t> payload);
  // Packets a datagram of `payload` bytes takes; 0 when none can carry it.
  std::size_t udpPackets(std::uint8_t family, std::size_t payload) const;
  std::size_t linkQueue() const { return slots_; }
  bool linkFull() const { return outCount_ == slots_; }

  // --- Time.
  void advance(Time now);
  // When advance() must run next, if any timer is armed.
  std::optional<Time> nextTimer() const { return wheel_.next(); }

  // --- Connections.
  // Whether SYNs without a connection are held (else reset).
  void setListen(bool on) { opt_.listen = on; }
  Status accept(ConnID id, Time now);
  // Refuses a held SYN with a reset, or (reset false) forgets it silently,
  // so that the peer's retransmission asks again.
  void refuse(ConnID id, bool reset = true);
  // Opens a connection to `remote` from a held address of its family (or
  // `local` when given) and a free ephemeral port.
  Result<ConnID> connect(const Address& remote, std::uint16_t port, Time now, const Address& local = {});
  void setUser(ConnID id, void* user);
  bool alive(ConnID id) const { return find(id) != nullptr; }
  const Tuple* tuple(ConnID id) const;
  TCPState state(ConnID id) const;
  CloseReason reason(ConnID id) const;

  // In-order received bytes, and consuming them (which reopens the window).
  Spans readable(ConnID id) const;
  void consume(ConnID id, std::size_t n, Time now);
  // True once the peer's FIN has been read up to.
  bool finished(ConnID id) const;
  // Free room in the send buffer, and committing what was written there.
  // The room is valid until the next writable() or write(), which may grow
  // the buffer.
  MutableSpans writable(ConnID id);
  void commit(ConnID id, std::size_t n, Time now);
  std::size_t write(ConnID id, std::span<const std::uint8_t> data, Time now);
  // True while the connection still takes data to send.
  bool canWrite(ConnID id) const;
  // Bytes written and not yet acknowledged.
  std::size_t unacknowledged(ConnID id) const;
  // Sends FIN after the queued data; reading goes on.
  void shutdown(ConnID id, Time now);
  // The user is done: FIN after the data (reset when unread data is left
  // or more arrives); the engine finishes the close on its own.
  void close(ConnID id, Time now);
  // Reset now.
  void abort(ConnID id);

  const EngineStats& stats() const { return stats_; }
  std::size_t connections() const { return live_; }
  const EngineOptions& options() const { return opt_; }

  // For tests: the control block behind an ID (null when gone).
  const Connection* inspect(ConnID id) const { return find(id); }

 private:
  friend struct Connection;

  Connection* find(ConnID id) const;
  Connection* lookup(const Tuple& t) const;
  void insert(Connection& c);
  void erase(Connection& c);
  Connection* allocate(const Tuple& t);
  void setupBuffers(Connection& c);
  std::size_t initialSendBuffer() const;
  static std::size_t scoreboardRecords(std::size_t sendBuffer);
  // Between the user's writes: spans of the send buffer are not held then.
  void growSendBuffer(Connection& c);
  void dropBuffers(Connection& c);
  void initConnection(Connection& c, Time now);

  void tcpInput(const IPPacket& ip, Time now);
  void noConnection(const Tuple& t, const TCPHeader& h);
  void udpInput(const IPPacket& ip);
  bool isLocal(const Address& a) const;
  bool canSendFrom(const Address& a) const;

  // Services for connections.
  std::uint8_t* slot();
  void commitSlot(std::size_t len);
  void wantTransmit(Connection& c);
  void unready(Connection& c);
  void notify(Connection& c, std::uint8_t events);
  void schedule(Connection& c);
  void enterTimeWait(Connection& c, Time now);
  void kill(Connection& c, CloseReason reason);
  void reap(Connection& c);
  // The user lets go of c; true when that alone settled it (a held SYN
  // refused, a closed connection freed).
  bool letGo(Connection& c, ConnID id);
  void deliver();
  std::uint32_t tsClock(const Connection& c, Time now) const;
  bool challengeAllowed(Time now);
  std::uint32_t receiveShare() const;
  std::uint16_t nextID() { return ipID_++; }
  void sendReset(const Tuple& t, std::uint32_t seq, std::uint32_t ack, std::uint8_t flags);
  std::uint32_t initialSequence(const Tuple& t, Time now) const;
  std::uint16_t ourMSS(std::uint8_t family) const;
  void fire(TimerNode& n, Time now);

  EngineOptions opt_;
  EngineHandler& handler_;
  Time now_;
  std::size_t budget_;

  // Outbound ring.
  std::size_t slots_;
  std::size_t slotSize_;
  std::unique_ptr<std::uint8_t[]> out_;
  std::vector<std::uint32_t> outLen_;
  std::size_t outHead_ = 0;
  std::size_t outCount_ = 0;

  // Connections: a slab, a free list, an open-addressing table of indices.
  std::vector<std::unique_ptr<Connection>> slab_;
  std::vector<std::uint32_t> free_;
  std::vector<std::uint32_t> table_;
  std::size_t tableMask_ = 0;
  std::size_t live_ = 0;
  std::size_t held_ = 0;
  std::size_t active_ = 0;  // connections with buffers
  std::vector<std::unique_ptr<ConnectionBuffers>> spare_;

  // Transmit turns, event reports, TIME-WAIT by age, the dead.
  std::uint32_t readyHead_ = Connection::kNone, readyTail_ = Connection::kNone;
  std::uint32_t notifyHead_ = Connection::kNone, notifyTail_ = Connection::kNone;
  std::uint32_t twHead_ = Connection::kNone, twTail_ = Connection::kNone;
  std::size_t timeWait_ = 0;
  std::vector<std::uint32_t> dead_;
  bool delivering_ = false;

  TimerWheel wheel_;
  Reassembler reassembler_;
  std::unique_ptr<std::uint8_t[]> scratch_;  // a datagram being fragmented
  std::uint32_t fragmentID_ = 1;
  std::uint16_t ipID_ = 1;
  std::uint16_t nextPort_ = 0;
  Time challengeWindow_ = 0;
  unsigned challengeCount_ = 0;
  EngineStats stats_;
};

}  // namespace marlevo::tcpip
