// The SETTINGS that nghttp3 0.8 cannot send or report, added around it.
//
// Outgoing: nghttp3 writes the stream type and its SETTINGS frame as the
// first bytes of our control stream. We hold those bytes back, send in their
// place the same frame with our extra settings (H3_DATAGRAM=1) appended, and
// tell nghttp3 its own bytes went out only once all of ours did; from then on
// stream offsets differ by a fixed delta, which acknowledgements are
// translated by. Incoming: every peer unidirectional stream is read beside
// nghttp3 until its type is known; the control stream's SETTINGS frame is
// parsed and kept. nghttp3 still reads every byte itself.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include <ngtcp2/ngtcp2.h>

#include "http/h3/frame.hpp"

namespace marlevo::http::h3::detail {

class SettingsShim {
 public:
  explicit SettingsShim(std::vector<std::pair<std::uint64_t, std::uint64_t>> extra) : extra_(std::move(extra)) {}

  void setControlStream(std::int64_t id) { ctrl_ = id; }

  // nghttp3 offers `vecs[0..count)` for stream `id`; returns the pieces to
  // hand to QUIC instead (written into vecs, at most `cap`).
  Result<std::size_t> outgoing(std::int64_t id, ngtcp2_vec* vecs, std::size_t count, std::size_t cap);
  // QUIC took `bytes` of what outgoing() returned; the result is what to
  // report to nghttp3 as written.
  std::size_t written(std::int64_t id, std::size_t bytes);
  // QUIC acknowledged `bytes` more of stream `id`; the result is nghttp3's.
  std::uint64_t acked(std::int64_t id, std::uint64_t bytes);

  // Bytes of a peer-initiated unidirectional stream, in order. An error is
  // an HTTP/3 connection error with `errorCode`.
  Status incoming(std::int64_t id, std::span<const std::uint8_t> data);
  std::uint64_t errorCode() const { return errorCode_; }
  // A peer stream ended; its bookkeeping goes.
  void closed(std::int64_t id);

  const std::optional<Settings>& peer() const { return peer_; }

 private:
  std::vector<std::pair<std::uint64_t, std::uint64_t>> extra_;
  std::int64_t ctrl_ = -1;
  // Outgoing control stream.
  bool patched_ = false;
  Bytes patch_;               // what we send for nghttp3's first bytes
  std::size_t consumed_ = 0;  // nghttp3 bytes the patch replaces
  std::size_t patchSent_ = 0;
  std::uint64_t ackedOurs_ = 0, ackedTheirs_ = 0;
  // Incoming unidirectional streams: the bytes of a type not yet complete.
  struct Uni {
    Bytes typeBytes;
    bool typed = false;
    bool control = false;
    ControlStreamReader reader;
  };
  std::unordered_map<std::int64_t, Uni> uni_;
  bool peerControlSeen_ = false;
  std::optional<Settings> peer_;
  std::uint64_t errorCode_ = 0;
};

}  // namespace marlevo::http::h3::detail
