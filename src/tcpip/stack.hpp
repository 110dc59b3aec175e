// A user-space TCP/IP stack on an Asio event loop: the engine (engine.hpp)
// with its link, its timers, TCP connections, a forwarder for passive
// opens, UDP endpoints and an ICMP hook. It is what a split router uses as
// a "wire":
//
//   local wire:  promiscuous + spoofing, no addresses. Every TCP SYN from
//                the application namespace, to any destination, is held and
//                handed to the forwarder (at most maxInFlight attempts; more
//                SYNs are dropped and retried by the peer). The handler dials
//                the real destination first and then Accept()s (completing
//                the application's handshake, answering as the destination)
//                or Reset()s. Datagrams that match no endpoint go to the UDP
//                handler, which may CreateEndpoint() for the flow.
//   remote wire: not promiscuous, the tunnel addresses held. DialTCP and
//                DialUDP originate connections from them (DNS into the
//                tunnel); packets for other destinations are dropped.
//
// The link is a queue of linkQueue outbound packets in the stack's own
// buffers. Inbound: Inject() each packet (the stack parses it in place and
// keeps nothing). Outbound: a pump takes packets with WaitOutbound() /
// Outbound() / Release() (or Pump() with a sink) and passes them on; the
// stack's connections send only while the queue has room, so a slow
// consumer holds data back in their send buffers instead of dropping it.
//
// The split router, in outline:
//   local  = Stack::New(ex, {.mtu = m, .promiscuous = true, .spoofing = true})
//   remote = Stack::New(ex, {.mtu = m, .addresses = tunnel addresses})
//   local->SetTCPForwarder(128, serveTCP)  dial the destination (req.Local()),
//                                          then req.Accept() or req.Reset()
//   local->SetUDPHandler(...)               req.CreateEndpoint() per flow
//   device reader:   local->Inject(packet)      (DNS, aliases, direct prefixes)
//   tunnel packets:  remote->Inject(packet)     (replies from source port 53)
//   pumps:           local->Pump(ctx, write to the device),
//                    remote->Pump(ctx, offer to the tunnel queue)
//   tunnelDNS:       remote->DialTCP(ctx, resolver:53) or DialUDP(resolver:53)
//   closeWithPath:   conn->CloseOnDone(path context)
//   relayTCP:        ReadView/Consume and WriteRoom/Commit in place, EOF turned
//                    into CloseWrite, errors into Abort
//
// Threading: a stack and everything it hands out run on one executor;
// every member, of the stack and of its connections and endpoints, must be
// called there (hop with asio::dispatch first from elsewhere). The one
// exception is the cancellation of a Context, which may come from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/netaddr.hpp"
#include "tcpip/engine.hpp"

namespace marlevo::tcpip {

namespace errs {
const Error& reset();           // "connection reset by peer"
const Error& refused();         // "connection refused"
const Error& timedOut();        // "connection timed out"
const Error& messageTooLong();  // "message too long"
}  // namespace errs

struct StackOptions {
  int mtu = 1500;
  // Held addresses: answered for (unless promiscuous, the only ones) and
  // the sources of DialTCP and DialUDP.
  std::vector<IPAddr> addresses;
  bool promiscuous = false;
  bool spoofing = false;
  std::size_t linkQueue = kDefaultLinkQueue;
  std::size_t maxConnections = kDefaultMaxConnections;
  std::size_t sendBuffer = kDefaultSendBuffer;
  std::size_t receiveBuffer = kDefaultReceiveBuffer;
  std::size_t receiveBudget = 0;
  CongestionAlgorithm congestion = CongestionAlgorithm::cubic;
};

class Stack;
struct StackCore;
struct ConnState;
struct RequestState;
struct UDPState;

// One TCP connection. Reads and writes wait on the stack's executor; at
// most one reader and one writer at a time. Destroying it closes it.
class TCPConn {
 public:
  ~TCPConn();
  TCPConn(const TCPConn&) = delete;
  TCPConn& operator=(const TCPConn&) = delete;

  // The stack's side (for an accepted connection, the destination the
  // application dialled) and the peer's.
  AddrPort LocalAddress() const;
  AddrPort RemoteAddress() const;

  // Waits for received bytes and returns them in place, valid until the
  // next call on this connection; Consume() what was used. At the end of
  // the stream marlevo::errs::eof(); after a reset errs::reset().
  asio::awaitable<Result<Spans>> ReadView();
  void Consume(std::size_t n);
  // Copies up to buf.size() bytes.
  asio::awaitable<Result<std::size_t>> Read(std::span<std::uint8_t> buf);

  // Waits for room in the send buffer and returns it; Commit() what was
  // filled. The room is valid until the next WriteRoom (the buffer may
  // grow then). After CloseWrite, Close or the peer's reset it fails.
  asio::awaitable<Result<MutableSpans>> WriteRoom();
  void Commit(std::size_t n);
  // Queues all of data, waiting for room as needed.
  asio::awaitable<Status> Write(std::span<const std::uint8_t> data);
  // Waits until everything written has been acknowledged.
  asio::awaitable<Status> Drain();

  // Half-close: FIN after the queued data; reading goes on.
  Status CloseWrite();
  // Done with it: FIN (or a reset when unread data is left); the stack
  // finishes the close on its own. Pending waits end with
  // marlevo::errs::closed().
  void Close();
  // Reset now.
  void Abort();
  // Closes the connection when ctx ends (from any thread), until the
  // registration is dropped.
  [[nodiscard]] Registration CloseOnDone(const Context& ctx);

 private:
  friend struct StackCore;
  friend class TCPRequest;
  friend class Stack;
  explicit TCPConn(std::shared_ptr<ConnState> state) : s_(std::move(state)) {}
  std::shared_ptr<ConnState> s_;
};
using TCPConnPtr = std::shared_ptr<TCPConn>;

// A held passive open. Decide once: Accept() or Reset(); one dropped
// undecided is reset.
class TCPRequest {
 public:
  TCPRequest(TCPRequest&&) noexcept;
  TCPRequest& operator=(TCPRequest&&) noexcept;
  ~TCPRequest();

  // The destination the application dialled, and the application's side.
  AddrPort Local() const;
  AddrPort Remote() const;
  // Completes the handshake; fails when the application went away or the
  // handshake timed out.
  asio::awaitable<Result<TCPConnPtr>> Accept();
  // Refuses with a reset.
  void Reset();

 private:
  friend struct StackCore;
  explicit TCPRequest(std::unique_ptr<RequestState> state);
  std::unique_ptr<RequestState> s_;
};
using TCPHandler = std::function<asio::awaitable<void>(TCPRequest)>;

// One UDP flow: datagrams between one local and one remote address and
// port. At most one reader at a time.
class UDPEndpoint {
 public:
  ~UDPEndpoint();
  UDPEndpoint(const UDPEndpoint&) = delete;
  UDPEndpoint& operator=(const UDPEndpoint&) = delete;

  AddrPort LocalAddress() const;
  AddrPort RemoteAddress() const;
  // One datagram into buf (cut to its size); marlevo::errs::closed() once
  // closed.
  asio::awaitable<Result<std::size_t>> Read(std::span<std::uint8_t> buf);
  // Sends one datagram (in fragments beyond the MTU), waiting for room on
  // the link; errs::messageTooLong() when no IP packet can carry it.
  asio::awaitable<Status> Write(std::span<const std::uint8_t> datagram);
  void Close();
  [[nodiscard]] Registration CloseOnDone(const Context& ctx);

 private:
  friend struct StackCore;
  friend class UDPRequest;
  friend class Stack;
  explicit UDPEndpoint(std::shared_ptr<UDPState> state) : s_(std::move(state)) {}
  std::shared_ptr<UDPState> s_;
};
using UDPEndpointPtr = std::shared_ptr<UDPEndpoint>;

// A datagram that matched no endpoint, as the UDP handler sees it.
class UDPRequest {
 public:
  AddrPort Local() const;   // its destination
  AddrPort Remote() const;  // its source
  std::span<const std::uint8_t> Payload() const { return payload_; }
  // An endpoint for this flow; it receives this datagram first.
  Result<UDPEndpointPtr> CreateEndpoint();

 private:
  friend struct StackCore;
  UDPRequest(StackCore& core, const Tuple& t, std::span<const std::uint8_t> p) : core_(core), t_(t), payload_(p) {}
  StackCore& core_;
  Tuple t_;
  std::span<const std::uint8_t> payload_;
  bool created_ = false;
};
// Called on the stack's executor; it must not wait.
using UDPHandler = std::function<void(UDPRequest&)>;
using ICMPHandler = std::function<void(std::span<const std::uint8_t> packet)>;

class Stack {
 public:
  static Result<std::shared_ptr<Stack>> New(asio::any_io_executor executor, StackOptions options);
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  asio::any_io_executor executor() const;

  // --- The link.
  // One inbound IP packet; the stack does not keep the span. Malformed or
  // foreign packets are dropped and counted.
  void Inject(std::span<const std::uint8_t> packet);
  // Waits for at least one outbound packet; false once the stack is closed.
  asio::awaitable<bool> WaitOutbound();
  // The outbound packets, oldest first, valid until Release().
  std::size_t OutboundCount() const;
  std::span<const std::uint8_t> Outbound(std::size_t i) const;
  void Release(std::size_t n);
  // Passes each outbound packet to `sink` until ctx ends (its error), the
  // stack closes (marlevo::errs::eof()) or the sink fails (its error).
  using PacketSink = std::function<asio::awaitable<Status>(std::span<const std::uint8_t>)>;
  asio::awaitable<Status> Pump(Context ctx, PacketSink sink);
  // Queues a whole IP packet from the caller (an ICMP answer); false when
  // the link is full or the source is not the stack's to send from.
  bool WriteRaw(std::span<const std::uint8_t> packet);

  // --- TCP.
  // Passive opens: each held SYN runs `handler` in a task of its own, at
  // most maxInFlight handshakes at a time.
  void SetTCPForwarder(std::size_t maxInFlight, TCPHandler handler);
  // Active open from a held address of the destination's family.
  asio::awaitable<Result<TCPConnPtr>> DialTCP(Context ctx, AddrPort remote);

  // --- UDP and ICMP.
  // Datagrams that match no endpoint.
  void SetUDPHandler(UDPHandler handler);
  // An endpoint from a held address and a free port to `remote`.
  Result<UDPEndpointPtr> DialUDP(AddrPort remote);
  void SetICMPHandler(ICMPHandler handler);

  // Resets every connection, ends every wait, stops the timers; later
  // calls fail with marlevo::errs::closed(). Runs once.
  void Close();

  const EngineStats& Stats() const;
  std::size_t Connections() const;

 private:
  explicit Stack(std::shared_ptr<StackCore> core) : core_(std::move(core)) {}
  std::shared_ptr<StackCore> core_;
};

}  // namespace marlevo::tcpip
