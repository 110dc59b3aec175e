// An in-memory packet endpoint whose owner plays the far side: packets it
// injects are what ReadPacket returns, and what is written to the endpoint
// is collected for it to take. Used wherever a pump needs a peer without a
// kernel device or a network (tests, benchmarks).
#pragma once

#include <atomic>
#include <cstddef>

#include "core/channel.hpp"
#include "carrier/endpoint.hpp"

namespace marlevo::netdev {

class PipeEndpoint : public carrier::Endpoint {
 public:
  explicit PipeEndpoint(std::size_t depth = 256, std::size_t mtu = 65535);

  // The far side. inject() never waits (false when full or closed); send()
  // waits for room (false once closed).
  bool inject(carrier::Packet p);
  asio::awaitable<bool> send(carrier::Packet p);
  // A written packet, if any; still works after Close for what was written
  // before.
  std::optional<carrier::Packet> tryTake();
  // Waits for a written packet; nullopt once closed and drained.
  asio::awaitable<std::optional<carrier::Packet>> take();
  std::size_t written() const { return out_.size(); }
  // Injected packets not read yet.
  std::size_t pending() const { return in_.size(); }
  bool isClosed() const { return closed_.load(); }

  asio::awaitable<Result<carrier::Packet>> ReadPacket() override;
  // Copies the packet (a real endpoint hands it to the kernel or a socket).
  // Waits while `depth` written packets are untaken.
  asio::awaitable<Status> WritePacket(std::span<const std::uint8_t> packet) override;
  Status Close() override;

 private:
  const std::size_t mtu_;
  Channel<carrier::Packet> in_;
  Channel<carrier::Packet> out_;
  std::atomic<bool> closed_{false};
};

}  // namespace marlevo::netdev
