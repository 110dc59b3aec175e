// Raw IP packets as the tunnel carries them: the well-formedness test every
// carrier applies, a builder for minimal IPv4/IPv6 packets, and the in-place
// IPv4 rewriting between a client's profile view and its leased view.
//
// Everything here works on the caller's buffer; nothing on the per-packet
// path allocates, and checksums are adjusted incrementally (RFC 1624), never
// recomputed over the payload.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "core/netaddr.hpp"

namespace marlevo::packet {

// ---- Well-formedness ----------------------------------------------------

struct PacketAddresses {
  IPAddr source;
  IPAddr destination;
};

// True for a whole IPv4 or IPv6 packet: 20 to 65535 bytes; IPv4 with a header
// length of at least 20 that fits and a total length equal to the buffer
// length; IPv6 of at least 40 bytes whose payload length plus 40 equals the
// buffer length.
bool WellFormed(std::span<const std::uint8_t> packet);

// Source and destination of a well-formed packet; nullopt otherwise.
std::optional<PacketAddresses> Addresses(std::span<const std::uint8_t> packet);

// ---- Building -----------------------------------------------------------

inline constexpr std::size_t kIPv4HeaderLen = 20;
inline constexpr std::size_t kIPv6HeaderLen = 40;
inline constexpr std::size_t kMaxIPv4Payload = 65535 - kIPv4HeaderLen;
inline constexpr std::size_t kMaxIPv6Payload = 65535;

namespace errs {
const Error& datagramAddresses();  // "datagram needs two IPv4 or two IPv6 addresses"
const Error& datagramTooLarge();   // "datagram payload too large"
const Error& datagramBuffer();     // "datagram buffer too small"
}  // namespace errs

// A new packet: a minimal header (IPv4: 0x45, TTL 64, id and flags 0, header
// checksum set; IPv6: 0x60, hop limit 64, no flow label) and a copy of the
// payload. Both addresses must be of one family; IPv6 zones are ignored.
Result<std::vector<std::uint8_t>> Datagram(const IPAddr& source, const IPAddr& destination, std::uint8_t protocol,
                                           std::span<const std::uint8_t> payload);

// The same packet written into `out`; returns its length. For callers that
// keep their own buffers.
Result<std::size_t> DatagramInto(std::span<std::uint8_t> out, const IPAddr& source, const IPAddr& destination,
                                 std::uint8_t protocol, std::span<const std::uint8_t> payload);

// The Internet checksum (one's-complement of the one's-complement sum of
// 16-bit big-endian words; an odd last byte is padded with zero) of `data`,
// starting from a partial sum `initial` (for a pseudo-header).
std::uint16_t InternetChecksum(std::span<const std::uint8_t> data, std::uint32_t initial = 0);

// ---- IPv4 endpoint translation -------------------------------------------

// One view of a client's tunnel addresses: its own address and the exit-side
// gateway. An invalid gateway disables gateway rewriting.
struct IPv4Endpoints {
  IPAddr host;
  IPAddr gateway;
};

// The same view as raw bytes, made once per session so the per-packet path
// never touches IPAddr. A host or gateway that is not IPv4 counts as unset.
struct RawIPv4Endpoints {
  std::array<std::uint8_t, 4> host{};
  std::array<std::uint8_t, 4> gateway{};
  bool hasHost = false;
  bool hasGateway = false;

  static RawIPv4Endpoints of(const IPv4Endpoints& e);
};

// Outbound: from the local device towards the tunnel; the own address is the
// source. Inbound: from the tunnel; the own address is the destination.
enum class Direction : std::uint8_t { inbound, outbound };

// Rewrites an IPv4 packet in place from view `from` to view `to`: the own
// address must be from.host and becomes to.host; a peer address equal to
// from.gateway becomes to.gateway when to.gateway is set. IP, TCP, UDP,
// DCCP, UDP-Lite and ICMP checksums follow, including the datagram quoted by
// an ICMP error. Returns false when the packet must be dropped; the buffer
// may then be partly rewritten and must not be sent. IPv6 always fails.
bool TranslateIPv4(std::span<std::uint8_t> packet, const RawIPv4Endpoints& from, const RawIPv4Endpoints& to,
                   Direction direction);
bool TranslateIPv4(std::span<std::uint8_t> packet, const IPv4Endpoints& from, const IPv4Endpoints& to,
                   Direction direction);

}  // namespace marlevo::packet
