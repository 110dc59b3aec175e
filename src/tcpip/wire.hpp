// The wire formats the engine reads and writes: IPv4 and IPv6 headers (with
// IPv6 extension headers walked), TCP with its options, and UDP. Parsing
// never copies: a parsed packet points into the caller's bytes. Writing puts
// a whole packet into a buffer the caller sized (kMaxHeaders beyond the
// payload is always enough) and fills in every checksum.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "tcpip/address.hpp"

namespace marlevo::tcpip {

inline constexpr std::uint8_t kProtoICMP = 1;
inline constexpr std::uint8_t kProtoTCP = 6;
inline constexpr std::uint8_t kProtoUDP = 17;
inline constexpr std::uint8_t kProtoICMPv6 = 58;

inline constexpr std::size_t kIPv4Header = 20;
inline constexpr std::size_t kIPv6Header = 40;
inline constexpr std::size_t kTCPHeader = 20;
inline constexpr std::size_t kTCPMaxOptions = 40;
inline constexpr std::size_t kUDPHeader = 8;
// The largest IP and TCP headers the engine writes.
inline constexpr std::size_t kMaxHeaders = kIPv6Header + kTCPHeader + kTCPMaxOptions;

inline std::size_t ipHeaderSize(std::uint8_t family) { return family == 4 ? kIPv4Header : kIPv6Header; }

// TCP flag bits.
inline constexpr std::uint8_t kFIN = 0x01;
inline constexpr std::uint8_t kSYN = 0x02;
inline constexpr std::uint8_t kRST = 0x04;
inline constexpr std::uint8_t kPSH = 0x08;
inline constexpr std::uint8_t kACK = 0x10;
inline constexpr std::uint8_t kURG = 0x20;

struct SackBlock {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  friend bool operator==(const SackBlock&, const SackBlock&) = default;
};

// Why a packet was not taken; counted by the engine.
enum class Malformed : std::uint8_t {
  none,
  ipHeader,       // version, lengths or header checksum wrong
  extension,      // an IPv6 extension header cut short
  transport,      // a TCP or UDP header cut short or lengths wrong
  checksum,       // a TCP or UDP checksum that does not verify
};

struct IPPacket {
  std::uint8_t family = 0;
  Address src;
  Address dst;
  std::uint8_t protocol = 0;       // the upper layer after any extension headers
  std::size_t headerSize = 0;      // bytes before the upper layer
  std::span<const std::uint8_t> whole;    // the packet within its stated length
  std::span<const std::uint8_t> payload;  // the upper layer
  // Fragments: `fragment` is set for any piece (first included).
  bool fragment = false;
  bool moreFragments = false;
  std::uint32_t fragmentID = 0;
  std::uint32_t fragmentOffset = 0;  // in bytes
  std::size_t unfragmentable = 0;     // IPv6: bytes before the fragment header
  std::uint8_t fragmentNext = 0;      // IPv6: the header after the fragment header
};

Malformed parseIP(std::span<const std::uint8_t> bytes, IPPacket& out);

struct TCPHeader {
  std::uint16_t srcPort = 0;
  std::uint16_t dstPort = 0;
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 0;
  // Options; absent ones keep these values.
  std::uint16_t mss = 0;
  std::int8_t wscale = -1;
  bool sackPermitted = false;
  bool timestamp = false;
  std::uint32_t tsVal = 0;
  std::uint32_t tsEcr = 0;
  std::uint8_t sackCount = 0;
  std::array<SackBlock, 4> sack{};
  std::span<const std::uint8_t> payload;

  bool has(std::uint8_t f) const { return (flags & f) != 0; }
  // Sequence space the segment occupies: payload, SYN and FIN.
  std::uint32_t length() const { return std::uint32_t(payload.size()) + has(kSYN) + has(kFIN); }
};

// Parses and checksums the TCP segment of `ip`.
Malformed parseTCP(const IPPacket& ip, TCPHeader& out);

struct UDPHeader {
  std::uint16_t srcPort = 0;
  std::uint16_t dstPort = 0;
  std::span<const std::uint8_t> payload;
};

// Parses and checksums the UDP datagram of `ip` (a zero IPv4 checksum means
// none; in IPv6 it is refused).
Malformed parseUDP(const IPPacket& ip, UDPHeader& out);

// One TCP segment to write.
struct TCPSegment {
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 0;
  std::uint16_t mss = 0;  // 0: no option
  std::int8_t wscale = -1;
  bool sackPermitted = false;
  bool timestamp = false;
  std::uint32_t tsVal = 0;
  std::uint32_t tsEcr = 0;
  std::uint8_t sackCount = 0;
  std::array<SackBlock, 4> sack{};
};

// Bytes of TCP options `seg` needs (a multiple of four, at most 40; SACK
// blocks beyond what fits are left out).
std::size_t tcpOptionsSize(const TCPSegment& seg);

// Writes a whole IP packet with a TCP segment from t.local:t.localPort to
// t.remote:t.remotePort; the payload is `a` then `b`. Returns its size.
std::size_t writeTCP(std::uint8_t* out, const Tuple& t, const TCPSegment& seg, std::span<const std::uint8_t> a,
                     std::span<const std::uint8_t> b, std::uint16_t ipID);

// Writes an IP header for `transportSize` bytes of `protocol`; returns its size.
std::size_t writeIPHeader(std::uint8_t* out, const Address& src, const Address& dst, std::uint8_t protocol,
                          std::size_t transportSize, std::uint16_t ipID, bool dontFragment);

// Writes a whole IP packet with one UDP datagram. Returns its size.
std::size_t writeUDP(std::uint8_t* out, const Address& src, std::uint16_t srcPort, const Address& dst,
                     std::uint16_t dstPort, std::span<const std::uint8_t> payload, std::uint16_t ipID);

inline std::uint16_t load16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }
inline std::uint32_t load32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
inline void store16(std::uint8_t* p, std::uint16_t v) {
  p[0] = std::uint8_t(v >> 8);
  p[1] = std::uint8_t(v);
}
inline void store32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v >> 24);
  p[1] = std::uint8_t(v >> 16);
  p[2] = std::uint8_t(v >> 8);
  p[3] = std::uint8_t(v);
}

}  // namespace marlevo::tcpip
