// UDP over the stack: per-flow endpoints, made by the UDP handler for a
// datagram that matched none, or dialled from a held address.

#include <algorithm>
#include <cstring>

#include <boost/asio/post.hpp>

#include "core/random.hpp"
#include "tcpip/stack.hpp"
#include "tcpip/stack_core.hpp"

namespace marlevo::tcpip {

bool UDPState::push(std::span<const std::uint8_t> d) {
  if (closed || count == kQueueDatagrams || d.size() > data.free()) return false;
  data.append(d);
  lengths[(head + count) % kQueueDatagrams] = std::uint32_t(d.size());
  ++count;
  reader.wake();
  return true;
}

void UDPState::close() {
  if (closed) return;
  closed = true;
  auto it = core->udp.find(tuple);
  if (it != core->udp.end() && it->second == this) core->udp.erase(it);
  auto& w = core->roomWaiters;
  w.erase(std::remove(w.begin(), w.end(), this), w.end());
  reader.wake();
  room.wake();
}

UDPEndpoint::~UDPEndpoint() { s_->close(); }

AddrPort UDPEndpoint::LocalAddress() const { return s_->tuple.localAddrPort(); }
AddrPort UDPEndpoint::RemoteAddress() const { return s_->tuple.remoteAddrPort(); }

asio::awaitable<Result<std::size_t>> UDPEndpoint::Read(std::span<std::uint8_t> buf) {
  auto s = s_;
  for (;;) {
    if (s->closed) co_return fail(marlevo::errs::closed());
    if (s->count) {
      std::size_t len = s->lengths[s->head];
      Spans v = s->data.peek(0, len);
      std::size_t a = std::min(buf.size(), v.a.size());
      std::memcpy(buf.data(), v.a.data(), a);
      std::size_t b = std::min(buf.size() - a, v.b.size());
      if (b) std::memcpy(buf.data() + a, v.b.data(), b);
      s->data.consume(len);
      s->head = (s->head + 1) % UDPState::kQueueDatagrams;
      --s->count;
      co_return a + b;
    }
    co_await s->reader.wait();
  }
}

asio::awaitable<Status> UDPEndpoint::Write(std::span<const std::uint8_t> datagram) {
  auto s = s_;
  StackCore& c = *s->core;
  std::size_t need = c.engine->udpPackets(s->tuple.local.family, datagram.size());
  if (need == 0 || need > c.engine->linkQueue()) co_return fail(errs::messageTooLong());
  for (;;) {
    if (s->closed || c.closed) co_return fail(marlevo::errs::closed());
    if (c.engine->sendUDP(s->tuple, datagram)) {
      c.afterEngine();
      co_return Status{};
    }
    if (c.engine->linkQueue() - c.engine->outboundSize() >= need) co_return fail(errs::notSpoofing());
    c.roomWaiters.push_back(s.get());
    co_await s->room.wait();
  }
}

void UDPEndpoint::Close() { s_->close(); }

Registration UDPEndpoint::CloseOnDone(const Context& ctx) {
  std::weak_ptr<UDPState> weak = s_;
  asio::any_io_executor ex = s_->core->ex;
  return ctx.onDone([weak, ex] {
    asio::post(ex, [weak] {
      if (auto s = weak.lock()) s->close();
    });
  });
}

AddrPort UDPRequest::Local() const { return t_.localAddrPort(); }
AddrPort UDPRequest::Remote() const { return t_.remoteAddrPort(); }

Result<UDPEndpointPtr> UDPRequest::CreateEndpoint() {
  if (created_ || core_.closed || core_.udp.count(t_)) return fail(marlevo::errs::closed());
  if (!core_.engine->options().spoofing && !core_.engine->options().addresses.empty()) {
    bool held = false;
    for (const Address& a : core_.engine->options().addresses) held |= a == t_.local;
    if (!held) return fail(errs::notSpoofing());
  }
  created_ = true;
  auto s = std::make_shared<UDPState>(core_.shared_from_this(), t_);
  core_.udp.emplace(t_, s.get());
  s->push(payload_);
  return UDPEndpointPtr(new UDPEndpoint(std::move(s)));
}

Result<UDPEndpointPtr> Stack::DialUDP(AddrPort remote) {
  StackCore& c = *core_;
  if (c.closed) return fail(marlevo::errs::closed());
  Address to = Address::from(remote.addr());
  Address from;
  for (const Address& a : c.engine->options().addresses)
    if (a.family == to.family) {
      from = a;
      break;
    }
  if (!to.valid() || !from.valid()) return fail(errs::noLocalAddress());
  Tuple t{from, to, 0, remote.port()};
  std::uint16_t start = std::uint16_t(randomBelow(28232));
  for (std::uint16_t n = 0; n < 28232; ++n) {
    t.localPort = std::uint16_t(32768 + (start + n) % 28232);
    if (!c.udp.count(t)) break;
    t.localPort = 0;
  }
  if (t.localPort == 0) return fail(errs::portsExhausted());
  auto s = std::make_shared<UDPState>(core_, t);
  c.udp.emplace(t, s.get());
  return UDPEndpointPtr(new UDPEndpoint(std::move(s)));
}

}  // namespace marlevo::tcpip
