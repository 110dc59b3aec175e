// A tunnel session's endpoint as diagnostics sees it: every packet read from
// the client and written to it is counted on the way, with atomics only, so
// the packet path takes no lock. The packet router finds the downlink drop
// counter through the endpoint capability.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "carrier/endpoint.hpp"
#include "diag/record.hpp"

namespace marlevo::diag {

class measuredSession final : public carrier::Endpoint,
                              public carrier::BatchReader,
                              public carrier::BatchWriter,
                              public carrier::DownlinkDropCounter {
 public:
  measuredSession(carrier::EndpointPtr inner, ServerRecord base, std::chrono::steady_clock::time_point started);

  asio::awaitable<Result<carrier::Packet>> ReadPacket() override;
  // Through the inner endpoint's reported write when it has one: a packet
  // it did not send is counted nowhere.
  asio::awaitable<Status> WritePacket(std::span<const std::uint8_t> packet) override;
  // Batches pass through whole; what the inner endpoint sent is counted.
  asio::awaitable<Status> ReadPackets(std::vector<carrier::Packet>& out, std::size_t max) override;
  asio::awaitable<Result<carrier::BatchSent>> WritePackets(std::span<carrier::Packet> packets) override;
  Status Close() override { return inner_->Close(); }
  std::shared_ptr<std::atomic<std::uint64_t>> DownlinkQueueDropCounter() override { return dropped_; }

  PacketTotals totals() const;
  const ServerRecord& base() const { return base_; }
  std::chrono::steady_clock::time_point started() const { return started_; }

 private:
  const carrier::EndpointPtr inner_;
  carrier::ReportedWriter* const reported_;
  const ServerRecord base_;
  const std::chrono::steady_clock::time_point started_;
  std::atomic<std::uint64_t> rxPackets_{0};
  std::atomic<std::uint64_t> rxBytes_{0};
  std::atomic<std::uint64_t> txPackets_{0};
  std::atomic<std::uint64_t> txBytes_{0};
  const std::shared_ptr<std::atomic<std::uint64_t>> dropped_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace marlevo::diag
