#include "masque/stream.hpp"

#include <array>

#include "http/h3/frame.hpp"
#include "masque/errors.hpp"
#include "masque/filter.hpp"
#include "packet/packet.hpp"
#include "quic/errors.hpp"

namespace marlevo::masque {

namespace {

// The context ID of every datagram we send.
constexpr std::uint8_t kContextID = 0;
// The longest IP header: IPv4 with options (IPv6's is 40).
constexpr std::size_t kMaxHeader = 60;

std::size_t headerLength(std::span<const std::uint8_t> ip) {
  return (ip[0] >> 4) == 4 ? std::size_t(ip[0] & 0x0f) * 4 : packet::kIPv6HeaderLen;
}

}  // namespace

std::shared_ptr<stream> stream::make(const Context& parent, Wire wire, Profile policy, bool server,
                                     std::function<void()> onClose) {
  auto s = std::make_shared<stream>(Private{}, parent, std::move(wire), std::move(policy), server, std::move(onClose));
  // A weak reference: the registration must not keep the stream alive.
  s->watch_ = s->ctx_.onDone([w = std::weak_ptr<stream>(s)] {
    if (auto self = w.lock()) (void)self->Close();
  });
  return s;
}

stream::stream(Private, const Context& parent, Wire wire, Profile policy, bool server, std::function<void()> onClose)
    : ctx_(parent.child()),
      wire_(std::move(wire)),
      policy_(std::move(policy)),
      server_(server),
      onClose_(std::move(onClose)) {}

stream::~stream() { (void)Close(); }

Status stream::Close() {
  // Whoever closes second (the exit handler on its way out, say) returns
  // only once the first is done with the wire; the cancel below closes
  // again through the context's callback, and that returns at once.
  closeOnce_.run([this] {
    ctx_.cancel(marlevo::errs::canceled());
    wire_.datagrams->reset(http::h3::kH3RequestCancelled);
    if (onClose_) onClose_();
  });
  return {};
}

std::optional<std::span<const std::uint8_t>> stream::accept(std::span<const std::uint8_t> datagram) const {
  auto id = http::h3::readVarint(datagram);
  if (!id || id->first != kContextID) return std::nullopt;
  auto packet = datagram.subspan(id->second);
  if (packet.size() > kMaxPacket || !allowed(policy_, packet, server_ ? Side::sending : Side::receiving)) {
    return std::nullopt;
  }
  if ((packet[0] >> 4) == 4 && !headerChecksum(packet)) return std::nullopt;
  return packet;
}

asio::awaitable<Result<carrier::Packet>> stream::ReadPacket() {
  for (;;) {
    if (ctx_.done()) co_return fail(ctx_.cause());
    Status got = co_await wire_.datagrams->receiveDatagram(ctx_, rx_);
    if (!got) co_return fail(ctx_.done() ? ctx_.cause() : got.error());
    if (auto packet = accept(rx_)) co_return carrier::Packet::copyOf(*packet);
  }
}

asio::awaitable<Status> stream::ReadPackets(std::vector<carrier::Packet>& out, std::size_t max) {
  struct sink final : http::h3::DatagramSink {
    const stream* s;
    std::vector<carrier::Packet>* out;
    void take(std::span<const std::uint8_t> datagram) override {
      if (auto packet = s->accept(datagram)) out->push_back(carrier::Packet::copyOf(*packet));
    }
  } take;
  take.s = this;
  take.out = &out;
  std::size_t from = out.size();
  while (out.size() == from) {
    if (ctx_.done()) co_return fail(ctx_.cause());
    Status got = co_await wire_.datagrams->receiveDatagrams(ctx_, max, take);
    if (!got) co_return fail(ctx_.done() ? ctx_.cause() : got.error());
  }
  co_return Status{};
}

asio::awaitable<Result<carrier::BatchSent>> stream::WritePackets(std::span<carrier::Packet> packets) {
  carrier::BatchSent sent;
  for (carrier::Packet& p : packets) {
    auto r = send(p.bytes());
    if (!r) {
      if (is(r.error(), carrier::errs::packetTooBig())) continue;
      co_return fail(r.error());
    }
    if (!*r) continue;
    ++sent.packets;
    sent.bytes += p.size();
  }
  co_return sent;
}

asio::awaitable<Status> stream::WritePacket(std::span<const std::uint8_t> packet) {
  auto sent = send(packet);
  if (!sent) co_return fail(sent.error());
  co_return Status{};
}

asio::awaitable<Result<bool>> stream::WritePacketReported(std::span<const std::uint8_t> packet) {
  co_return send(packet);
}

Result<bool> stream::send(std::span<const std::uint8_t> packet) {
  if (ctx_.done()) return fail(ctx_.cause());
  if (packet.size() > kMaxPacket) return fail(carrier::errs::packetTooBig());
  if (!allowed(policy_, packet, server_ ? Side::receiving : Side::sending)) return false;
  std::size_t hlen = headerLength(packet);
  if (hlen > kMaxHeader || hlen > packet.size()) return false;
  std::array<std::uint8_t, 1 + kMaxHeader> head;
  head[0] = kContextID;
  std::copy_n(packet.begin(), hlen, head.begin() + 1);
  if (!forward(std::span(head).subspan(1, hlen))) return false;
  std::span<const std::uint8_t> parts[] = {std::span(head).first(1 + hlen), packet.subspan(hlen)};
  Status s = wire_.datagrams->sendDatagram(parts);
  if (!s) {
    if (is(s.error(), quic::errs::datagramTooLarge())) {
      ctx_.cancel(errs::pathMTU());
      return fail(errs::pathMTU());
    }
    return fail(s.error());
  }
  return true;
}

asio::awaitable<void> stream::controls() {
  auto self = shared_from_this();
  Error err;
  for (;;) {
    auto c = co_await wire_.capsules->readCapsule();
    if (!c) {
      err = c.error();
      break;
    }
    Status handled = control(*c);
    if (!handled) {
      err = handled.error();
      break;
    }
    if (server_ && c->type == kAddressRequest) {
      auto answer = declineRequests(policy_, c->value);
      if (!answer) {
        err = answer.error();
        break;
      }
      auto wrote = co_await wire_.writer->write(*answer);
      if (!wrote) {
        err = wrote.error();
        break;
      }
    }
  }
  ctx_.cancel(err);
  (void)Close();
}

Status stream::control(const CapsuleReader::Capsule& c) {
  if (!server_) return validate(policy_, c.type, c.value);
  if (c.type == kAddressAssign || c.type == kRouteAdvertisement) return fail(errs::incompatibleCapsule());
  return {};
}

}  // namespace marlevo::masque
