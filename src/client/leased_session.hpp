// The session of a dynamic-address client: the exit leased an address, the
// device keeps using the profile's one, and every IPv4 packet is rewritten
// between the two views on its way through.
#pragma once

#include <vector>

#include "core/async_mutex.hpp"
#include "client/options.hpp"
#include "packet/packet.hpp"

namespace marlevo::client {

class leasedSession final : public Session, public carrier::BatchReader, public carrier::BatchWriter {
 public:
  // `local`: the profile address and its local gateway; `wire`: the lease.
  leasedSession(SessionPtr inner, const packet::IPv4Endpoints& local, const packet::IPv4Endpoints& wire);

  // Translates a copy (the caller's buffer is never changed) from the local
  // to the wire view and writes it; a packet the translation refuses is
  // dropped and the write succeeds. Longer than 65535 bytes: "packet exceeds
  // interface MTU".
  asio::awaitable<Status> WritePacket(std::span<const std::uint8_t> packet) override;
  // Reads and translates in place from the wire to the local view; packets
  // the translation refuses are skipped.
  asio::awaitable<Result<carrier::Packet>> ReadPacket() override;
  // Batches are translated in place (the caller drops them after), the
  // refused packets left out.
  asio::awaitable<Status> ReadPackets(std::vector<carrier::Packet>& out, std::size_t max) override;
  asio::awaitable<Result<carrier::BatchSent>> WritePackets(std::span<carrier::Packet> packets) override;
  Status Close() override;

 private:
  const SessionPtr inner_;
  const packet::RawIPv4Endpoints local_;
  const packet::RawIPv4Endpoints wire_;
  // writeBuf_ is shared by all writers and grows to the largest packet.
  AsyncMutex writeMu_;
  std::vector<std::uint8_t> writeBuf_;
};

}  // namespace marlevo::client
