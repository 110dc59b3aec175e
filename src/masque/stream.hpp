// One CONNECT-IP session on either end: IP packets in HTTP datagrams with
// context ID 0 on the request stream, capsules on its byte stream.
//
// The session context is the single signal that ends everything: when it
// ends for any reason the stream closes (once): the request stream is reset
// with H3_REQUEST_CANCELLED and onClose runs, which on both ends closes the
// whole QUIC connection. A reader, any number of writers and the capsule
// loop (controls) run at once.
//
// The profile's addresses are the client's, so the client checks what it
// sends by source and what it receives by destination, and the exit the
// other way round. Receiving returns a packet only when its datagram has
// context ID 0, it is at most 1280 bytes, passes that filter and, for IPv4,
// has a valid header checksum; anything else is dropped silently. Sending
// copies once: the header is copied behind the context ID and forwarded (TTL
// or hop limit decreased), the rest of the packet goes as it is, and the
// QUIC layer gathers both parts into its frame.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "core/close_once.hpp"
#include "http/h3/channel.hpp"
#include "masque/wire.hpp"
#include "carrier/endpoint.hpp"

namespace marlevo::masque {

// What a stream needs of the HTTP/3 request stream.
struct Wire {
  // The capsules the peer sends (the request or response body), already
  // wrapped in the reader the open or the handler used first.
  std::shared_ptr<CapsuleReader> capsules;
  // Where our capsules go (the response writer or the request body).
  http::Writer* writer = nullptr;
  http::h3::DatagramChannel* datagrams = nullptr;
  // Keeps the above alive as long as the stream.
  std::shared_ptr<void> keep;
};

class stream final : public carrier::Endpoint,
                     public carrier::ReportedWriter,
                     public carrier::BatchReader,
                     public carrier::BatchWriter,
                     public std::enable_shared_from_this<stream> {
  struct Private {};

 public:
  // The stream's context is a child of `parent`.
  static std::shared_ptr<stream> make(const Context& parent, Wire wire, Profile policy, bool server,
                                      std::function<void()> onClose);
  stream(Private, const Context& parent, Wire wire, Profile policy, bool server, std::function<void()> onClose);
  ~stream() override;

  asio::awaitable<Result<carrier::Packet>> ReadPacket() override;
  asio::awaitable<Status> WritePacket(std::span<const std::uint8_t> packet) override;
  // Whether the packet went out; a filtered packet is not sent and no error.
  asio::awaitable<Result<bool>> WritePacketReported(std::span<const std::uint8_t> packet) override;
  // Every datagram waiting, in one hop to the connection's loop, filtered
  // as ReadPacket does; and a batch sent datagram by datagram, the QUIC
  // layer's write pass gathering them.
  asio::awaitable<Status> ReadPackets(std::vector<carrier::Packet>& out, std::size_t max) override;
  asio::awaitable<Result<carrier::BatchSent>> WritePackets(std::span<carrier::Packet> packets) override;
  Status Close() override;

  // The capsule loop, until the first error; then the context is cancelled
  // with it and the stream closed.
  asio::awaitable<void> controls();

  const Context& context() const { return ctx_; }
  const Profile& policy() const { return policy_; }

 private:
  Result<bool> send(std::span<const std::uint8_t> packet);
  // The received datagram's packet if it passes the filter.
  std::optional<std::span<const std::uint8_t>> accept(std::span<const std::uint8_t> datagram) const;
  Status control(const CapsuleReader::Capsule& c);

  Context ctx_;
  Wire wire_;
  Profile policy_;
  bool server_;
  std::function<void()> onClose_;
  CloseOnce closeOnce_;
  Registration watch_;
  Bytes rx_;  // the reader's datagram, swapped with the QUIC layer's
};

}  // namespace marlevo::masque
