// Wire pieces of HTTP/3 that the project handles itself beside nghttp3:
// QUIC variable-length integers, the SETTINGS frame at the head of a control
// stream, HTTP datagram framing (RFC 9297: quarter stream ID, payload) and
// capsules (type, length, value). Pure codecs: no I/O, no allocation beyond
// the output given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/encoding.hpp"
#include "core/error.hpp"

namespace marlevo::http::h3 {

inline constexpr std::uint64_t kMaxVarint = (1ull << 62) - 1;

// Bytes a varint of `v` takes (1, 2, 4 or 8).
std::size_t varintSize(std::uint64_t v);
// Appends `v` (at most kMaxVarint).
void appendVarint(Bytes& out, std::uint64_t v);
// Writes `v` into out (at least varintSize(v) bytes); returns the size.
std::size_t putVarint(std::uint8_t* out, std::uint64_t v);
// Reads one varint from the front: {value, size}, or nullopt when `in` ends
// before it does.
std::optional<std::pair<std::uint64_t, std::size_t>> readVarint(std::span<const std::uint8_t> in);

// HTTP/3 identifiers used here.
inline constexpr std::uint64_t kStreamControl = 0x00;
inline constexpr std::uint64_t kFrameSettings = 0x04;
inline constexpr std::uint64_t kSettingMaxFieldSection = 0x06;
inline constexpr std::uint64_t kSettingEnableConnect = 0x08;
inline constexpr std::uint64_t kSettingH3Datagram = 0x33;
inline constexpr std::uint64_t kH3NoError = 0x100;
inline constexpr std::uint64_t kH3GeneralProtocolError = 0x101;
inline constexpr std::uint64_t kH3InternalError = 0x102;
inline constexpr std::uint64_t kH3FrameUnexpected = 0x105;
inline constexpr std::uint64_t kH3SettingsError = 0x109;
inline constexpr std::uint64_t kH3MissingSettings = 0x10a;
inline constexpr std::uint64_t kH3RequestRejected = 0x10b;
inline constexpr std::uint64_t kH3RequestCancelled = 0x10c;
inline constexpr std::uint64_t kH3DatagramError = 0x33;

// The SETTINGS a peer sent, in order.
struct Settings {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> entries;
  std::optional<std::uint64_t> get(std::uint64_t id) const;
  bool h3Datagram() const { return get(kSettingH3Datagram).value_or(0) == 1; }
  bool extendedConnect() const { return get(kSettingEnableConnect).value_or(0) == 1; }
};

// Parses a SETTINGS frame's payload. Errors: "malformed SETTINGS frame" (a
// truncated pair), "duplicate setting 0x..", "invalid H3_DATAGRAM value"
// (anything but 0 or 1), "invalid ENABLE_CONNECT_PROTOCOL value".
Result<Settings> parseSettings(std::span<const std::uint8_t> payload);

// Reads a control stream incrementally until its SETTINGS frame is whole.
// A control stream must open with SETTINGS (RFC 9114 6.2.1); anything else
// is an error.
class ControlStreamReader {
 public:
  // Largest SETTINGS payload we read; a peer's larger frame is refused.
  static constexpr std::size_t kMaxSettings = 4096;
  enum class State { reading, done, failed };

  // Feeds the stream's bytes after its type; returns the state reached.
  State feed(std::span<const std::uint8_t> data);
  State state() const { return state_; }
  const Settings& settings() const { return settings_; }
  const Error& error() const { return error_; }
  // The failure was a first frame other than SETTINGS.
  bool missingSettings() const { return missing_; }

 private:
  State fail(Error e);
  State state_ = State::reading;
  bool missing_ = false;
  Bytes buf_;
  Settings settings_;
  Error error_;
};

// Splits the first bytes nghttp3 writes on its control stream (stream type,
// SETTINGS frame, maybe more frames) and returns them with `extra` settings
// appended to the SETTINGS frame. nullopt while `head` does not yet hold
// the whole frame; an error when it is not a control stream opening.
Result<std::optional<Bytes>> patchControlStream(std::span<const std::uint8_t> head,
                                                std::span<const std::pair<std::uint64_t, std::uint64_t>> extra,
                                                std::size_t& consumed);

// HTTP datagram payload: the quarter stream ID, then the rest.
struct DatagramView {
  std::int64_t streamId = -1;
  std::span<const std::uint8_t> payload;
};
// Error: "malformed HTTP datagram" (no complete varint).
Result<DatagramView> parseDatagram(std::span<const std::uint8_t> datagram);

// A capsule's header: type and length varints.
struct CapsuleHeader {
  std::uint64_t type = 0;
  std::uint64_t length = 0;
  std::size_t headerSize = 0;
};
// nullopt when `in` does not yet hold both varints.
std::optional<CapsuleHeader> readCapsuleHeader(std::span<const std::uint8_t> in);
void appendCapsule(Bytes& out, std::uint64_t type, std::span<const std::uint8_t> value);

}  // namespace marlevo::http::h3
