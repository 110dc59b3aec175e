// IP addresses, prefixes and address-port pairs, with the exact text forms the
// system prints and parses: dotted IPv4, canonical IPv6 (RFC 5952) with an
// optional zone, and IPv6 in brackets before a port.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace marlevo {

class IPAddr {
 public:
  // The invalid (zero) address.
  IPAddr() = default;
  static IPAddr v4(std::array<std::uint8_t, 4> b);
  static IPAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return v4({a, b, c, d}); }
  static IPAddr v4(std::uint32_t hostOrder);
  static IPAddr v6(const std::array<std::uint8_t, 16>& b, std::string zone = {});
  // Parses "192.0.2.1", "2001:db8::1", "fe80::1%eth0", "::ffff:192.0.2.1".
  // IPv4 parts must be decimal without leading zeros.
  static Result<IPAddr> parse(std::string_view text);

  bool valid() const { return family_ != 0; }
  bool is4() const { return family_ == 4; }
  bool is6() const { return family_ == 6; }
  bool is4In6() const;
  // The IPv4 address inside an IPv4-mapped IPv6 address; others unchanged.
  IPAddr unmap() const;
  const std::string& zone() const { return zone_; }
  IPAddr withoutZone() const;

  // 4 bytes for IPv4, 16 for IPv6.
  std::size_t size() const { return is4() ? 4 : is6() ? 16 : 0; }
  const std::uint8_t* data() const { return is4() ? bytes_.data() + 12 : bytes_.data(); }
  std::array<std::uint8_t, 4> as4() const;
  std::array<std::uint8_t, 16> as16() const { return bytes_; }
  std::uint32_t v4HostOrder() const;

  // Classifications; an IPv4-mapped address is judged as its IPv4 address.
  bool isUnspecified() const;
  bool isLoopback() const;
  bool isMulticast() const;
  bool isLinkLocalUnicast() const;
  bool isLinkLocalMulticast() const;
  bool isPrivate() const;
  bool isLimitedBroadcast() const;
  // Global unicast in the broad sense: not unspecified, loopback, multicast,
  // link-local or the limited broadcast; private ranges count.
  bool isGlobalUnicast() const;

  std::string toString() const;

  friend bool operator==(const IPAddr&, const IPAddr&) = default;
  friend std::strong_ordering operator<=>(const IPAddr& a, const IPAddr& b);

 private:
  // IPv4 is kept as ::ffff:a.b.c.d with family 4 so comparisons are cheap.
  std::array<std::uint8_t, 16> bytes_{};
  std::uint8_t family_ = 0;
  std::string zone_;
};

class Prefix {
 public:
  Prefix() = default;
  Prefix(IPAddr addr, int bits) : addr_(std::move(addr)), bits_(bits) {}
  // Parses "10.77.0.0/24" or "2001:db8::/32"; no zone, bits within range.
  static Result<Prefix> parse(std::string_view text);

  const IPAddr& addr() const { return addr_; }
  int bits() const { return bits_; }
  bool valid() const { return addr_.valid() && bits_ >= 0 && bits_ <= (addr_.is4() ? 32 : 128); }
  // The prefix with its host bits cleared.
  Prefix masked() const;
  bool contains(const IPAddr& ip) const;
  bool overlaps(const Prefix& other) const;
  std::string toString() const;

  friend bool operator==(const Prefix&, const Prefix&) = default;

 private:
  IPAddr addr_;
  int bits_ = -1;
};

class AddrPort {
 public:
  AddrPort() = default;
  AddrPort(IPAddr addr, std::uint16_t port) : addr_(std::move(addr)), port_(port) {}
  // Parses "192.0.2.1:8443" or "[2001:db8::1]:8443"; a literal IP only.
  static Result<AddrPort> parse(std::string_view text);

  const IPAddr& addr() const { return addr_; }
  std::uint16_t port() const { return port_; }
  bool valid() const { return addr_.valid(); }
  std::string toString() const;

  friend bool operator==(const AddrPort&, const AddrPort&) = default;

 private:
  IPAddr addr_;
  std::uint16_t port_ = 0;
};

// Splits "host:port" or "[host]:port" without judging the host.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport);
// Joins a host and port, bracketing hosts that contain a colon.
std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace marlevo

template <>
struct std::hash<marlevo::IPAddr> {
  std::size_t operator()(const marlevo::IPAddr& a) const noexcept;
};
