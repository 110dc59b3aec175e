#include "diag/measured.hpp"

namespace marlevo::diag {

measuredSession::measuredSession(carrier::EndpointPtr inner, ServerRecord base,
                                 std::chrono::steady_clock::time_point started)
    : inner_(std::move(inner)),
      reported_(dynamic_cast<carrier::ReportedWriter*>(inner_.get())),
      base_(std::move(base)),
      started_(started) {}

asio::awaitable<Result<carrier::Packet>> measuredSession::ReadPacket() {
  auto p = co_await inner_->ReadPacket();
  if (p) {
    rxPackets_.fetch_add(1, std::memory_order_relaxed);
    rxBytes_.fetch_add(p->size(), std::memory_order_relaxed);
  }
  co_return p;
}

asio::awaitable<Status> measuredSession::WritePacket(std::span<const std::uint8_t> packet) {
  if (reported_) {
    auto sent = co_await reported_->WritePacketReported(packet);
    if (!sent) co_return fail(sent.error());
    if (!*sent) co_return Status{};
  } else {
    auto st = co_await inner_->WritePacket(packet);
    if (!st) co_return st;
  }
  txPackets_.fetch_add(1, std::memory_order_relaxed);
  txBytes_.fetch_add(packet.size(), std::memory_order_relaxed);
  co_return Status{};
}

asio::awaitable<Status> measuredSession::ReadPackets(std::vector<carrier::Packet>& out, std::size_t max) {
  std::size_t from = out.size();
  auto st = co_await carrier::readBatch(*inner_, out, max);
  if (st) {
    std::uint64_t bytes = 0;
    for (std::size_t i = from; i < out.size(); ++i) bytes += out[i].size();
    rxPackets_.fetch_add(out.size() - from, std::memory_order_relaxed);
    rxBytes_.fetch_add(bytes, std::memory_order_relaxed);
  }
  co_return st;
}

asio::awaitable<Result<carrier::BatchSent>> measuredSession::WritePackets(std::span<carrier::Packet> packets) {
  auto sent = co_await carrier::writeBatch(*inner_, packets);
  if (sent) {
    txPackets_.fetch_add(sent->packets, std::memory_order_relaxed);
    txBytes_.fetch_add(sent->bytes, std::memory_order_relaxed);
  }
  co_return sent;
}

PacketTotals measuredSession::totals() const {
  return {rxPackets_.load(std::memory_order_relaxed), rxBytes_.load(std::memory_order_relaxed),
          txPackets_.load(std::memory_order_relaxed), txBytes_.load(std::memory_order_relaxed),
          dropped_->load(std::memory_order_relaxed)};
}

}  // namespace marlevo::diag
