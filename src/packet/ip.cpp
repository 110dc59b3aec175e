#include <algorithm>
#include <cstring>

#include "packet/checksum.hpp"
#include "packet/packet.hpp"

namespace marlevo::packet {

using detail::load16;
using detail::store16;

namespace errs {
const Error& datagramAddresses() {
  static const Error e = Error::make("datagram needs two IPv4 or two IPv6 addresses");
  return e;
}
const Error& datagramTooLarge() {
  static const Error e = Error::make("datagram payload too large");
  return e;
}
const Error& datagramBuffer() {
  static const Error e = Error::make("datagram buffer too small");
  return e;
}
}  // namespace errs

namespace {

// 4 or 6 for a well-formed packet, 0 otherwise.
int wellFormedVersion(std::span<const std::uint8_t> p) {
  if (p.size() < 20 || p.size() > 65535) return 0;
  const std::uint8_t* b = p.data();
  if (b[0] >> 4 == 4) {
    std::size_t headerLen = std::size_t(b[0] & 0x0f) * 4;
    if (headerLen < 20 || headerLen > p.size()) return 0;
    return load16(b + 2) == p.size() ? 4 : 0;
  }
  if (b[0] >> 4 == 6) {
    if (p.size() < 40) return 0;
    return std::size_t(load16(b + 4)) + 40 == p.size() ? 6 : 0;
  }
  return 0;
}

}  // namespace

bool WellFormed(std::span<const std::uint8_t> packet) { return wellFormedVersion(packet) != 0; }

std::optional<PacketAddresses> Addresses(std::span<const std::uint8_t> packet) {
  const std::uint8_t* b = packet.data();
  switch (wellFormedVersion(packet)) {
    case 4: {
      std::array<std::uint8_t, 4> src, dst;
      std::memcpy(src.data(), b + 12, 4);
      std::memcpy(dst.data(), b + 16, 4);
      return PacketAddresses{IPAddr::v4(src), IPAddr::v4(dst)};
    }
    case 6: {
      std::array<std::uint8_t, 16> src, dst;
      std::memcpy(src.data(), b + 8, 16);
      std::memcpy(dst.data(), b + 24, 16);
      return PacketAddresses{IPAddr::v6(src), IPAddr::v6(dst)};
    }
    default:
      return std::nullopt;
  }
}

std::uint16_t InternetChecksum(std::span<const std::uint8_t> data, std::uint32_t initial) {
  std::uint64_t sum = initial;
  std::size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += load16(data.data() + i);
  if (i < data.size()) sum += std::uint32_t(data[i]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return std::uint16_t(~sum);
}

Result<std::size_t> DatagramInto(std::span<std::uint8_t> out, const IPAddr& source, const IPAddr& destination,
                                 std::uint8_t protocol, std::span<const std::uint8_t> payload) {
  // Mixed or invalid families would give a header with a wrong or zero address.
  if (!(source.is4() && destination.is4()) && !(source.is6() && destination.is6())) {
    return fail(errs::datagramAddresses());
  }
  bool v4 = source.is4();
  std::size_t headerLen = v4 ? kIPv4HeaderLen : kIPv6HeaderLen;
  // Beyond these the length field would wrap and describe another packet.
  if (payload.size() > (v4 ? kMaxIPv4Payload : kMaxIPv6Payload)) return fail(errs::datagramTooLarge());
  std::size_t total = headerLen + payload.size();
  if (out.size() < total) return fail(errs::datagramBuffer());

  std::uint8_t* h = out.data();
  std::memset(h, 0, headerLen);
  if (v4) {
    h[0] = 0x45;
    store16(h + 2, std::uint16_t(total));
    h[8] = 64;
    h[9] = protocol;
    std::memcpy(h + 12, source.data(), 4);
    std::memcpy(h + 16, destination.data(), 4);
    store16(h + 10, InternetChecksum({h, kIPv4HeaderLen}));
  } else {
    h[0] = 0x60;
    store16(h + 4, std::uint16_t(payload.size()));
    h[6] = protocol;
    h[7] = 64;
    std::memcpy(h + 8, source.data(), 16);
    std::memcpy(h + 24, destination.data(), 16);
  }
  if (!payload.empty()) std::memcpy(h + headerLen, payload.data(), payload.size());
  return total;
}

Result<std::vector<std::uint8_t>> Datagram(const IPAddr& source, const IPAddr& destination, std::uint8_t protocol,
                                           std::span<const std::uint8_t> payload) {
  std::size_t headerLen = source.is4() ? kIPv4HeaderLen : kIPv6HeaderLen;
  std::size_t limit = source.is4() ? kMaxIPv4Payload : kMaxIPv6Payload;
  std::vector<std::uint8_t> out(headerLen + std::min(payload.size(), limit));
  auto n = DatagramInto(out, source, destination, protocol, payload);
  if (!n) return fail(n.error());
  return out;
}

}  // namespace marlevo::packet
