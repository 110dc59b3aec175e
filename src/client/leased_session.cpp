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

asio::awaitable<Status> leasedSession::ReadPackets(std::vector<carrier::Packet>& out, std::size_t max) {
  for (;;) {
    std::size_t from = out.size();
    auto st = co_await carrier::readBatch(*inner_, out, max);
    if (!st) co_return st;
    auto kept = std::remove_if(out.begin() + std::ptrdiff_t(from), out.end(), [&](carrier::Packet& p) {
      return !packet::TranslateIPv4(p.bytes(), wire_, local_, packet::Direction::inbound);
    });
    out.erase(kept, out.end());
    if (out.size() > from) co_return Status{};
  }
}

asio::awaitable<Result<carrier::BatchSent>> leasedSession::WritePackets(std::span<carrier::Packet> packets) {
  std::size_t n = 0;
  for (carrier::Packet& p : packets) {
    if (p.size() > kMaxPacket || !packet::TranslateIPv4(p.bytes(), local_, wire_, packet::Direction::outbound)) continue;
    if (&p != &packets[n]) packets[n] = std::move(p);
    ++n;
  }
  co_return co_await carrier::writeBatch(*inner_, packets.first(n));
}

Status leasedSession::Close() { return inner_->Close(); }

}  // namespace marlevo::client
