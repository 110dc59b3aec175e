// The split router: a packet endpoint in place of the applications' TUN
// device. The recovery supervisor reads from it what goes into the tunnel
// and writes to it what comes out, as it would with the device; behind
// that, the router reads the device itself and sorts every packet:
//
//   - DNS (anything to port 53 or to the local DNS address), flows to
//     aliases and to Russian networks end in a user-space TCP/IP stack, the
//     local wire, and go on over the host network from the process's own
//     sockets (DNS answered by the router itself, see resolve.hpp);
//   - ICMP echo to those destinations is relayed through the host's echo
//     socket;
//   - everything else goes into the tunnel unchanged (a family the tunnel
//     has no address for gets "destination unreachable" instead).
//
// A second stack, the remote wire, holds the tunnel addresses and sends the
// router's own DNS queries for tunnelled names into the tunnel; replies come
// back through WritePacket (source port 53) and never reach the device.
//
// All direct flows run under a path context that NetworkChanged replaces:
// a change of the host network closes every one at once and forgets every
// alias.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "carrier/endpoint.hpp"
#include "core/async_mutex.hpp"
#include "core/channel.hpp"
#include "core/close_once.hpp"
#include "core/context.hpp"
#include "core/netaddr.hpp"
#include "split/addresses.hpp"
#include "split/aliases.hpp"
#include "split/messages.hpp"
#include "split/path.hpp"
#include "split/resolve.hpp"
#include "tcpip/stack.hpp"
#include "tls/tls.hpp"

namespace marlevo::split {

namespace errs {
const Error& incomplete();          // "split router needs DNS, rules and protected sockets"
const Error& expiredAlias();        // "expired direct DNS alias"
const Error& outsidePolicy();       // "destination outside direct policy"
const Error& nonpublicTarget();     // "nonpublic direct destination"
const Error& noFlowSlot();          // "no free flow slot"
const Error& noAuthenticatedEndpoint();       // "no authenticated DNS endpoint for this resolver"
const Error& invalidAuthenticatedResponse();  // "invalid authenticated DNS response"
const Error& invalidAuthenticatedBody();      // "invalid authenticated DNS body"
const Error& truncatedAuthenticated();        // "truncated authenticated DNS response"
}  // namespace errs

// The DNS-over-HTTPS service name of a resolver address (Cloudflare's and
// Google's public resolvers), nothing for any other.
std::optional<std::string_view> authenticatedHost(const IPAddr& resolver);

inline constexpr std::size_t kTunnelQueue = 128;
inline constexpr std::size_t kFlowSlots = 256;
inline constexpr std::size_t kMaxHandshakes = 128;
inline constexpr auto kDatagramIdle = std::chrono::seconds(120);
inline constexpr auto kDNSIdle = std::chrono::seconds(15);
inline constexpr auto kDNSWrite = std::chrono::seconds(5);
inline constexpr auto kUDPExchange = std::chrono::seconds(2);
inline constexpr auto kTCPExchange = std::chrono::seconds(4);
inline constexpr auto kEchoLimit = std::chrono::seconds(3);
inline constexpr std::size_t kUnreachableQuote = 256;
// Packets from the local wire on their way to the device writer.
inline constexpr std::size_t kDeviceQueue = 256;
// Device packets read before the reader lets the loop's other tasks run.
inline constexpr int kReadBurst = 16;

// The counters, in this order.
enum Counter : std::size_t {
  kDirectTCPFlows = 0,
  kDirectUDPFlows = 1,  // DNS excluded
  kDirectDNSQueries = 2,
  kTunnelDNSQueries = 3,
  kTunnelPackets = 4,  // queued for the tunnel
};
using Counters = std::array<std::uint64_t, 5>;

// Protocol and ports of an accepted packet (ports 0 where there are none).
struct Ports {
  std::uint8_t protocol = 0;
  std::uint16_t source = 0;
  std::uint16_t destination = 0;
};
Ports ports(std::span<const std::uint8_t> packet);

struct RouterOptions {
  int mtu = 1280;
  std::vector<IPAddr> tunnel;     // the tunnel's addresses
  std::vector<IPAddr> resolvers;  // tried in order
  std::optional<Policy> policy;
  DevicePath path;
  // Where the local wire's packets are written into the device (a loop of
  // its own takes the kernel's work inside each write off the router's);
  // the router's loop when absent.
  std::optional<asio::any_io_executor> writeLoop;
  // Roots for DNS over HTTPS; the system's when absent (tests give theirs).
  std::optional<tls::Roots> dohRoots;
};

class Router final : public carrier::Endpoint,
                     public carrier::BatchWriter,
                     public std::enable_shared_from_this<Router> {
  struct Private {};

 public:
  // Runs on `executor`: both stacks, the device reader and every flow. The
  // device is owned from here on (closed on failure too).
  static Result<std::shared_ptr<Router>> New(Context ctx, asio::any_io_executor executor,
                                             carrier::EndpointPtr device, RouterOptions options);
  Router(Private, Context ctx, asio::any_io_executor executor, carrier::EndpointPtr device, RouterOptions options);
  ~Router() override;

  asio::awaitable<Result<carrier::Packet>> ReadPacket() override;
  asio::awaitable<Status> WritePacket(std::span<const std::uint8_t> packet) override;
  // The tunnel's packets in one batch to the device, which may join them.
  asio::awaitable<Result<carrier::BatchSent>> WritePackets(std::span<carrier::Packet> packets) override;
  Status Close() override;

  // The host network changed: every direct flow, direct DNS exchange and
  // echo ends now and every alias is forgotten. Any thread.
  void NetworkChanged();
  Counters counters() const;

 private:
  Status start();
  Context pathContext() const;
  bool acquire();
  void release();

  // Pumps.
  asio::awaitable<Status> readDevice();
  asio::awaitable<Status> write(std::span<const std::uint8_t> packet);
  // A packet from the tunnel the device never sees: malformed, or a DNS
  // answer for the router's own resolver (handed to the remote wire).
  bool takenFromTunnel(std::span<const std::uint8_t> packet);
  Status queue(carrier::Packet packet);
  asio::awaitable<Status> queueCopy(std::span<const std::uint8_t> packet);
  asio::awaitable<Status> toDevice(std::span<const std::uint8_t> packet);
  asio::awaitable<Status> writeDevice();
  asio::awaitable<void> unreachable(std::span<const std::uint8_t> packet, const IPAddr& source);
  void runPump(asio::awaitable<Status> pump);

  // Flows.
  static asio::awaitable<void> tcpFlow(std::weak_ptr<Router> weak, tcpip::TCPRequest request);
  static asio::awaitable<void> udpFlow(std::shared_ptr<Router> self, Context path, tcpip::UDPEndpointPtr endpoint,
                                       AddrPort destination);
  void installHandlers();
  asio::awaitable<void> serveTCP(tcpip::TCPRequest request);
  asio::awaitable<void> serveUDP(Context path, tcpip::UDPEndpointPtr endpoint, AddrPort destination);
  asio::awaitable<Result<HostSocket>> dialDirect(Context ctx, std::string network, AddrPort destination);
  asio::awaitable<void> relayTCP(tcpip::TCPConnPtr app, std::shared_ptr<asio::ip::tcp::socket> host);
  asio::awaitable<void> relayDatagrams(Context path, tcpip::UDPEndpointPtr app,
                                       std::shared_ptr<asio::ip::udp::socket> host);

  // DNS.
  asio::awaitable<void> serveDNS(Context path, MessageConnPtr conn, Network network);
  asio::awaitable<Result<Exchanged>> exchange(Context ctx, Bytes query, Network network, IPAddr resolver,
                                              bool direct);
  asio::awaitable<Result<MessageConnPtr>> tunnelDNS(Context ctx, Network network, IPAddr resolver);
  asio::awaitable<Result<Exchanged>> recoverDirectDNS(Context ctx, Bytes query, IPAddr resolver);
  Result<IPAddr> directAnswer(const IPAddr& real, std::uint32_t ttl);

  // Echo.
  void echo(std::span<const std::uint8_t> packet, const IPAddr& source, const IPAddr& destination);
  asio::awaitable<void> relayEcho(Context path, IPAddr target, IPAddr source, IPAddr destination, Bytes request);

  bool fromSource(const IPAddr& a) const;
  bool directOnly(const IPAddr& a) const;
  bool local(const IPAddr& destination, const Ports& p) const;

  const asio::any_io_executor ex_;
  const carrier::EndpointPtr dev_;
  const int mtu_;
  const std::vector<IPAddr> tunnelAddresses_;
  const Policy policy_;
  const DevicePath path_;
  const std::optional<tls::Roots> dohRoots_;
  Context ctx_;
  std::shared_ptr<tcpip::Stack> local_;
  std::shared_ptr<tcpip::Stack> remote_;
  AddressTable aliases_;
  std::optional<Resolver> resolver_;
  Channel<carrier::Packet> tunnel_{kTunnelQueue};
  std::optional<asio::any_io_executor> writeLoop_;
  Channel<carrier::Packet> device_{kDeviceQueue};

  mutable std::mutex pathMu_;
  Context network_ = Context::background();

  std::mutex flowMu_;
  bool closing_ = false;
  std::size_t slotsUsed_ = 0;

  std::vector<IPAddr> source_;
  std::vector<IPAddr> directOnly_;
  AsyncMutex writeMu_;
  CloseOnce once_;
  std::array<std::atomic<std::uint64_t>, 3> counters_{};  // direct TCP, direct UDP, tunnel packets
};

}  // namespace marlevo::split
