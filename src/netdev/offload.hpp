// TUN offloads in user space: the virtio_net_hdr that a device opened with
// IFF_VNET_HDR puts in front of every packet, segmentation of the
// super-packets the kernel hands over (its TSO/USO), and coalescing of the
// packets we write into super-packets (the kernel's GRO, done here). A pure
// codec: no I/O, no allocation beyond the packets it makes.
//
// Reading (Split): a packet with gso_type NONE is passed on whole, its
// partial checksum completed when the header says so; a TCP or UDP
// super-packet becomes packets of gso_size payload bytes each, every one
// with its own IP length, IPv4 identification and header checksum, TCP
// sequence number and flags, UDP length, and a full transport checksum. A
// header that does not describe the packet is refused (the device drops and
// counts it).
//
// Writing (Coalescer): consecutive packets of one TCP flow in a batch are
// joined as Linux's GRO joins them: same addresses and ports, IPv4 without
// options or fragments with incrementing identification and equal TOS, TTL
// and flags, IPv6 without extension headers with equal traffic class, flow
// label and hop limit; equal TCP header length, options, acknowledgement,
// window and flags but PSH and FIN; contiguous sequence numbers; no payload
// larger than the first's and nothing after a shorter one or one with PSH
// or FIN; valid checksums. With UDP offload the same for UDP datagrams of
// one flow. A packet that fits no group goes out alone, unchanged.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "carrier/packet.hpp"
#include "core/error.hpp"

namespace marlevo::netdev {

namespace errs {
// "malformed offload header": a virtio_net_hdr that does not describe its
// packet; the packet is dropped.
const Error& malformedOffload();
}  // namespace errs

// virtio_net_hdr_v1 (12 bytes, little-endian): the size we set with
// TUNSETVNETHDRSZ, so that the IP header after it stays 4-byte aligned.
inline constexpr std::size_t kVnetHeaderLen = 12;

struct VnetHeader {
  static constexpr std::uint8_t kNeedsCsum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
  static constexpr std::uint8_t kDataValid = 2;  // VIRTIO_NET_HDR_F_DATA_VALID
  static constexpr std::uint8_t kGsoNone = 0;
  static constexpr std::uint8_t kGsoTCPv4 = 1;
  static constexpr std::uint8_t kGsoUDP = 3;  // IP fragmentation: never produced by current kernels
  static constexpr std::uint8_t kGsoTCPv6 = 4;
  static constexpr std::uint8_t kGsoUDPL4 = 5;
  static constexpr std::uint8_t kGsoECN = 0x80;

  std::uint8_t flags = 0;
  std::uint8_t gsoType = 0;
  std::uint16_t hdrLen = 0;
  std::uint16_t gsoSize = 0;
  std::uint16_t csumStart = 0;
  std::uint16_t csumOffset = 0;

  static VnetHeader decode(std::span<const std::uint8_t, kVnetHeaderLen> b);
  void encode(std::span<std::uint8_t, kVnetHeaderLen> b) const;
  friend bool operator==(const VnetHeader&, const VnetHeader&) = default;
};

// The one's-complement sum of `data` as big-endian 16-bit words plus
// `initial`, folded to 16 bits and not complemented (0 for no data).
std::uint16_t onesSum(std::span<const std::uint8_t> data, std::uint32_t initial = 0);

// Splits `packet` (what followed the header in one device read; it may be
// changed in place) into packets appended to `out`. Refuses a header that
// does not describe the packet with errs::malformedOffload(), appending
// nothing.
Status Split(const VnetHeader& header, std::span<std::uint8_t> packet, std::vector<carrier::Packet>& out);

// The largest number of packets one super-packet carries.
inline constexpr std::size_t kMaxCoalesced = 64;
// Headers the coalescer rewrites: IPv6 (40) and TCP with options (60).
inline constexpr std::size_t kMaxCoalescedHead = 100;

// One write the coalescer planned: `count` packets of the batch, the first
// at `first`. A single packet is written unchanged behind an empty header.
// For more, the device writes the header, `head` (the first packet's IP and
// transport headers, rewritten for the whole), and the payload of every
// member in order.
struct CoalescedWrite {
  std::uint16_t first = 0;
  std::uint16_t count = 1;
  VnetHeader vnet;
  std::uint16_t headLen = 0;
  std::array<std::uint8_t, kMaxCoalescedHead> head{};
};

class Coalescer {
 public:
  // `udp`: the device takes UDP super-packets too (USO). Packets longer
  // than `maxPacket` (the device's MTU) are left alone, for the device to
  // refuse.
  explicit Coalescer(bool udp, std::size_t maxPacket = 65535);
  ~Coalescer();
  Coalescer(const Coalescer&) = delete;
  Coalescer& operator=(const Coalescer&) = delete;

  // Plans the writes of `batch`: every packet is in exactly one write; the
  // writes come in the order of their first packets, so each flow keeps its
  // order. The result is valid until the next plan().
  std::span<const CoalescedWrite> plan(std::span<const carrier::Packet> batch);

  // The members of `w` in order (indices into the planned batch).
  std::span<const std::uint16_t> members(const CoalescedWrite& w) const;
  // Where the payload starts in member packets of `w` (count > 1).
  static std::size_t payloadOffset(const CoalescedWrite& w) { return w.vnet.hdrLen; }

  // The bytes the device receives for `w`: header, then the packet (for
  // tests and the fuzz target).
  std::vector<std::uint8_t> assemble(const CoalescedWrite& w, std::span<const carrier::Packet> batch) const;

 private:
  struct Group;

  const bool udp_;
  const std::size_t maxPacket_;
  std::vector<CoalescedWrite> writes_;
  std::vector<std::uint16_t> members_;     // members of every write, write after write
  std::vector<std::uint32_t> memberFrom_;  // per write: its first entry in members_
  // Scratch of plan(), kept so that a steady path allocates nothing.
  std::vector<Group> groups_;
  std::vector<std::int32_t> groupOf_;
  std::vector<std::uint16_t> next_;
};

}  // namespace marlevo::netdev
