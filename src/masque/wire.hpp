// The CONNECT-IP wire profile: capsules on the request stream, the address
// and route entries inside them, and the checks each end applies. The
// profile is narrow: the client's addresses are fixed at admission, routes
// cover each IP version in use whole, address requests are declined.
//
// Capsules (RFC 9297): type varint, length varint, value. Types kept here:
// 1 ADDRESS_ASSIGN, 2 ADDRESS_REQUEST, 3 ROUTE_ADVERTISEMENT; any other is
// skipped. A value above 8192 bytes is refused whatever its type.
// Address entry: request ID varint, version byte (4 or 6), address (4 or 16
// bytes), prefix length byte. Route entry: version byte, start and end
// address, IP protocol byte.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/encoding.hpp"
#include "core/error.hpp"
#include "core/netaddr.hpp"
#include "http/http.hpp"

namespace marlevo::masque {

inline constexpr std::uint64_t kAddressAssign = 1;
inline constexpr std::uint64_t kAddressRequest = 2;
inline constexpr std::uint64_t kRouteAdvertisement = 3;
inline constexpr std::size_t kMaxCapsuleValue = 8192;
// Addresses one profile (and one address request) may hold.
inline constexpr std::size_t kMaxAddresses = 64;
// Largest IP packet carried.
inline constexpr std::size_t kMaxPacket = 1280;
inline constexpr std::string_view kProtocol = "connect-ip";

// 1 to 64 addresses, each global unicast, not IPv4-mapped, without a zone,
// no duplicates.
bool validAddresses(std::span<const IPAddr> addrs);

// The negotiated profile of one session.
struct Profile {
  std::vector<IPAddr> addrs;
  // The encoded value of the ROUTE_ADVERTISEMENT: one full-range entry
  // (protocol 0) for IPv4 if any address is IPv4, then one for IPv6.
  Bytes routes;
};
Profile newProfile(std::vector<IPAddr> addrs);

// Entry encoders.
void appendAddress(Bytes& out, std::uint64_t requestID, const IPAddr& addr, std::uint8_t prefixLength);
void appendRoute(Bytes& out, const IPAddr& start, const IPAddr& end, std::uint8_t protocol);

struct AddressEntry {
  std::uint64_t requestID = 0;
  IPAddr addr;
  std::uint8_t prefixLength = 0;
};
// Parses the entry at the front of `in` and advances `in` past it; fails
// with errs::incompatibleCapsule() (see errors.hpp) on a bad request ID,
// version, length, prefix length, or bits beyond the prefix.
Result<AddressEntry> parseAddress(std::span<const std::uint8_t>& in);

// The ADDRESS_ASSIGN value announcing the profile's addresses (request ID 0,
// full prefix each).
Bytes assignValue(const Profile& p);
// A whole capsule.
Bytes capsule(std::uint64_t type, std::span<const std::uint8_t> value);

// True only when the "Capsule-Protocol" field value is the RFC 8941 boolean
// item true ("?1", parameters allowed, surrounding spaces allowed).
bool capsuleHeader(std::string_view value);

// Client side: a capsule from the exit must match the profile.
//   ADDRESS_ASSIGN: matchAddrs; ROUTE_ADVERTISEMENT: matchRoutes; an
//   ADDRESS_REQUEST is refused; any other type passes.
// Refusal: errs::incompatibleCapsule().
Status validate(const Profile& p, std::uint64_t type, std::span<const std::uint8_t> value);
// Every entry parses with request ID 0 and the full prefix, is one of the
// profile's addresses, none twice, as many entries as profile addresses.
bool matchAddrs(const Profile& p, std::span<const std::uint8_t> value);
bool matchRoutes(const Profile& p, std::span<const std::uint8_t> value);

// Exit side: the answer to an ADDRESS_REQUEST value: one ADDRESS_ASSIGN
// capsule (whole) with, per request in order, its ID, its version, a zero
// address and the full prefix; then the profile's own entries (ID 0). The
// request must hold 1 to 64 entries that parse, with non-zero IDs and no ID
// twice; otherwise errs::incompatibleCapsule().
Result<Bytes> declineRequests(const Profile& p, std::span<const std::uint8_t> request);

// Reads capsules from a byte stream (the request or response body).
class CapsuleReader {
 public:
  explicit CapsuleReader(http::Reader& source) : source_(source) {}

  struct Capsule {
    std::uint64_t type = 0;
    // The whole value for types 1, 2 and 3; empty for skipped types. Valid
    // until the next call.
    std::span<const std::uint8_t> value;
  };
  // The next capsule. Errors: the source's (marlevo::errs::eof() at a clean
  // end), http::errs::unexpectedEOF() at an end inside a capsule,
  // errs::incompatibleCapsule() for a value above 8192 bytes.
  asio::awaitable<Result<Capsule>> readCapsule();

 private:
  // The free space behind the unread bytes, moving those to the front when
  // `need` bytes from pos_ would not fit.
  std::span<std::uint8_t> room(std::size_t need);

  http::Reader& source_;
  Bytes buf_;              // unread bytes are buf_[pos_, end_)
  std::size_t pos_ = 0, end_ = 0;
};

}  // namespace marlevo::masque
