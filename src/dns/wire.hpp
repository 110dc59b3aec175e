// What the parser, the record accessors and the builder share: big-endian
// fields and the one name decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "dns/dns.hpp"

namespace marlevo::dns {

struct NameAccess {
  static std::uint8_t* bytes(Name& n) { return n.bytes_.data(); }
  static void setLength(Name& n, std::size_t len) { n.len_ = static_cast<std::uint8_t>(len); }
};

struct RecordAccess {
  static std::span<const std::uint8_t> message(const Record& r) { return r.message_; }
  static void setMessage(Record& r, std::span<const std::uint8_t> m) { r.message_ = m; }
};

namespace detail {

inline std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
inline std::uint32_t get32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
inline void set16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// A compression pointer chain longer than a name has labels serves nothing
// but cost.
inline constexpr int kMaxPointers = 127;

// Decodes the name at `pos` of `msg` into `out` (when given) and returns the
// offset just after its bytes at `pos` (after the first pointer, if any).
// `decoded` receives its uncompressed length.
Result<std::size_t> readName(std::span<const std::uint8_t> msg, std::size_t pos, Name* out,
                             std::size_t* decoded = nullptr);

// Checks the RDATA of `type` at msg[start, start + len): layouts of the
// checked types; any other type passes.
Status checkData(std::span<const std::uint8_t> msg, std::size_t start, std::size_t len, std::uint16_t type);

// The EDNS0 fields of an OPT record's class and TTL.
Edns ednsOf(std::uint16_t klass, std::uint32_t ttl, std::span<const std::uint8_t> options);

}  // namespace detail
}  // namespace marlevo::dns
