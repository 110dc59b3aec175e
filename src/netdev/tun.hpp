// The Linux TUN device as a packet endpoint: layer-3 packets without the
// packet-information prefix, on a non-blocking descriptor whose readiness is
// awaited through the event loop (no polling, no thread per read).
//
// Two modes, one interface. Plain (IFF_TUN | IFF_NO_PI): one packet per
// read and per write. With offloads, when we open the device ourselves
// (IFF_VNET_HDR, TUNSETOFFLOAD with checksum and TCP segmentation offload,
// UDP's where the kernel has it): a read may bring a super-packet of up to
// 64 KiB, which is split into packets of the MTU (netdev/offload.hpp), and
// a batch written at once is coalesced into super-packets, one write each.
// Each step the kernel refuses falls back towards the plain mode. An
// adopted descriptor keeps the mode it was opened with (probed with
// TUNGETIFF). MARLEVO_TUN_PLAIN=1 in the environment keeps a device we open
// plain too (for tests of that mode).
//
// Nothing is configured on the interface (address, route, MTU, link state);
// whoever runs the program prepares those.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "carrier/endpoint.hpp"

namespace marlevo::netdev {

namespace errs {
const Error& invalidTUNName();        // "invalid TUN interface name"
const Error& invalidTUNDescriptor();  // "invalid TUN descriptor"
const Error& invalidTUNMTU();         // "invalid TUN MTU"
}  // namespace errs

// Called on the reader's loop for each packet the device dropped because it
// was larger than the endpoint's MTU: the interface's own MTU is larger than
// the profile's, which silently breaks TCP through the tunnel.
using OversizeFunc = std::function<void()>;

// What a driver tells the operator when that happens.
std::string oversizeWarning(int mtu);

// How a device queue moves packets.
struct TUNMode {
  std::size_t vnetHeader = 0;  // bytes of virtio_net_hdr before every packet; 0: plain
  bool tso = false;            // TCP super-packets both ways
  bool uso = false;            // UDP super-packets both ways
  bool multiQueue = false;
};

// Counters of one queue's offloads.
struct TUNStats {
  std::uint64_t superReads = 0;       // super-packets read
  std::uint64_t splitPackets = 0;     // packets they were split into
  std::uint64_t superWrites = 0;      // coalesced super-packets written
  std::uint64_t coalescedPackets = 0; // packets they carried
  std::uint64_t malformedDrops = 0;   // reads whose virtio_net_hdr did not describe the packet
};

// What a TUN endpoint tells about itself (found with dynamic_cast).
class TUNDevice {
 public:
  virtual ~TUNDevice() = default;
  virtual TUNMode mode() const = 0;
  virtual TUNStats stats() const = 0;
};

// Creates or attaches the TUN interface `name` in the caller's network
// namespace. Readiness waits run on `executor`'s event loop. The endpoint
// reads and writes packets of at most `mtu` bytes.
Result<carrier::EndpointPtr> OpenTUN(asio::any_io_executor executor, std::string_view name, int mtu,
                                     OversizeFunc onOversize = {});

// The same with one queue per executor (IFF_MULTI_QUEUE), queue i waiting on
// executors[i]: the kernel hands each flow to the queue that last wrote it.
// Fewer queues (at least one) when the kernel refuses more.
Result<std::vector<carrier::EndpointPtr>> OpenTUNQueues(std::span<const asio::any_io_executor> executors,
                                                        std::string_view name, int mtu, OversizeFunc onOversize = {});

// Adopts a TUN descriptor that a parent process opened and configured (for
// example in another network namespace). It becomes non-blocking and
// close-on-exec and is owned by the endpoint from then on; on an MTU error
// it is closed.
Result<carrier::EndpointPtr> AdoptTUN(asio::any_io_executor executor, int fd, int mtu, OversizeFunc onOversize = {});

}  // namespace marlevo::netdev
