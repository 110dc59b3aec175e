#include "netdev/pipe.hpp"

namespace marlevo::netdev {

PipeEndpoint::PipeEndpoint(std::size_t depth, std::size_t mtu) : mtu_(mtu), in_(depth), out_(depth) {}

bool PipeEndpoint::inject(carrier::Packet p) { return in_.offer(std::move(p)); }

asio::awaitable<bool> PipeEndpoint::send(carrier::Packet p) { co_return co_await in_.push(std::move(p)); }

std::optional<carrier::Packet> PipeEndpoint::tryTake() { return out_.tryPop(); }

asio::awaitable<std::optional<carrier::Packet>> PipeEndpoint::take() {
  if (auto p = out_.tryPop()) co_return p;
  co_return co_await out_.pop();
}

asio::awaitable<Result<carrier::Packet>> PipeEndpoint::ReadPacket() {
  auto p = co_await in_.pop();
  if (!p) co_return fail(marlevo::errs::closed());
  co_return std::move(*p);
}

asio::awaitable<Status> PipeEndpoint::WritePacket(std::span<const std::uint8_t> packet) {
  if (closed_.load()) co_return fail(marlevo::errs::closed());
  if (packet.size() > mtu_) co_return fail(carrier::errs::packetTooBig());
  carrier::Packet copy = carrier::Packet::copyOf(packet);
  bool stored = co_await out_.push(std::move(copy));
  if (!stored) co_return fail(marlevo::errs::closed());
  co_return Status{};
}

Status PipeEndpoint::Close() {
  if (closed_.exchange(true)) return fail(marlevo::errs::closed());
  in_.close();
  out_.close();
  return {};
}

}  // namespace marlevo::netdev
