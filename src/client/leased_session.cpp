#include "client/leased_session.hpp"

#include <algorithm>

namespace marlevo::client {

namespace {
constexpr std::size_t kMaxPacket = 65535;
}

leasedSession::leasedSession(SessionPtr inner, const packet::IPv4Endpoints& local, const packet::IPv4Endpoints& wire)
    : inner_(std::move(inner)), local_(packet::RawIPv4Endpoints::of(local)), wire_(packet::RawIPv4Endpoints::of(wire)) {}

asio::awaitable<Status> leasedSession::WritePacket(std::span<const std::uint8_t> p) {
  if (p.size() > kMaxPacket) co_return fail(carrier::errs::packetTooBig());
  co_await writeMu_.lock();
  AsyncLockGuard guard(writeMu_);
  if (writeBuf_.size() < p.size()) writeBuf_.resize(p.size());
  std::span<std::uint8_t> copy(writeBuf_.data(), p.size());
  std::copy(p.begin(), p.end(), copy.begin());
  if (!packet::TranslateIPv4(copy, local_, wire_, packet::Direction::outbound)) co_return Status{};
  co_return co_await inner_->WritePacket(copy);
}

asio::awaitable<Result<carrier::Packet>> leasedSession::ReadPacket() {
  for (;;) {
    auto p = co_await inner_->ReadPacket();
    if (!p) co_return p;
    if (packet::TranslateIPv4(p->bytes(), wire_, local_, packet::Direction::inbound)) co_return p;
  }
}

Status leasedSession::Close() { return inner_->Close(); }

}  // namespace marlevo::client
