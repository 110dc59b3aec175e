// HTTP/3 on nghttp3 over the project's QUIC endpoint, behind the same
// Handler interface as HTTP/1.1 and HTTP/2: the server (h3/server.hpp), the
// client (h3/client.hpp), and here what both ends offer beyond the handler
// interface.
//
// Beyond what nghttp3 0.8 does (streams, QPACK, extended CONNECT with
// ":protocol"), both ends send SETTINGS_H3_DATAGRAM=1 and learn the peer's
// SETTINGS (h3/settings.hpp), and carry HTTP datagrams (RFC 9297): a QUIC
// DATAGRAM whose payload starts with the request stream's quarter stream
// ID. A request stream's body is a plain byte stream in both directions,
// which is what the capsule protocol runs on.
//
// Threads: a connection and its streams live on one event loop. The
// awaitable calls (body reads and writes, receiveDatagram, response,
// waitPeerSettings) and sendDatagram may be used from other threads too: they
// hop onto the connection's loop (a datagram sent from another thread is
// copied once more for the hop). The plain accessors (peerSettings,
// maxDatagramSize) belong to the loop.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/context.hpp"
#include "core/encoding.hpp"
#include "http/h3/frame.hpp"
#include "quic/connection.hpp"

namespace marlevo::http::h3 {

namespace errs {
// "timeout waiting for HTTP/3 SETTINGS"
const Error& settingsTimeout();
// "HTTP datagrams not negotiated": we or the peer did not enable them.
const Error& datagramsDisabled();
}  // namespace errs

// Takes the datagrams of a batch, one call each, on the connection's loop;
// the bytes are valid during the call only.
class DatagramSink {
 public:
  virtual ~DatagramSink() = default;
  virtual void take(std::span<const std::uint8_t> payload) = 0;
};

// The HTTP datagram side of one request stream.
class DatagramChannel {
 public:
  virtual ~DatagramChannel() = default;
  // Sends one HTTP datagram of the concatenated parts (copied once).
  // Errors: errs::datagramsDisabled(), quic::errs::datagramTooLarge(), the
  // stream's end.
  virtual Status sendDatagram(std::span<const std::span<const std::uint8_t>> parts) = 0;
  Status sendDatagram(std::span<const std::uint8_t> payload) {
    std::span<const std::uint8_t> p[] = {payload};
    return sendDatagram(p);
  }
  // The next datagram of this stream, swapped into `out`.
  virtual asio::awaitable<Status> receiveDatagram(Context ctx, Bytes& out) = 0;
  // Waits for a datagram of this stream, then hands every one waiting, up
  // to `max`, to `sink` in order: one hop to the loop for a batch.
  virtual asio::awaitable<Status> receiveDatagrams(Context ctx, std::size_t max, DatagramSink& sink);
  // Largest payload sendDatagram takes now.
  virtual std::size_t maxDatagramSize() const = 0;
  // Cancels reading and writing of the request stream with an HTTP/3 error
  // code (RESET_STREAM and STOP_SENDING). Any thread.
  virtual void reset(std::uint64_t code = kH3RequestCancelled) = 0;
};

// The connection-level view both ends share.
class ConnectionView {
 public:
  virtual ~ConnectionView() = default;
  // The peer's SETTINGS once its control stream delivered them.
  virtual std::optional<Settings> peerSettings() const = 0;
  // Waits for them (or the connection's end, or ctx's).
  virtual asio::awaitable<Result<Settings>> waitPeerSettings(Context ctx) = 0;
  virtual const std::shared_ptr<quic::Connection>& quicConnection() const = 0;
};

}  // namespace marlevo::http::h3
