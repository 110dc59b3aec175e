#include "carrier/endpoint.hpp"

namespace marlevo::carrier::errs {
const Error& packetTooBig() {
  static const Error e = Error::make("packet exceeds interface MTU");
  return e;
}
}  // namespace marlevo::carrier::errs

namespace marlevo::carrier {

asio::awaitable<Status> readBatch(Endpoint& ep, std::vector<Packet>& out, std::size_t max) {
  if (auto* b = dynamic_cast<BatchReader*>(&ep)) co_return co_await b->ReadPackets(out, max);
  auto p = co_await ep.ReadPacket();
  if (!p) co_return fail(p.error());
  out.push_back(std::move(*p));
  co_return Status{};
}

asio::awaitable<Result<BatchSent>> writeBatch(Endpoint& ep, std::span<Packet> packets) {
  if (auto* b = dynamic_cast<BatchWriter*>(&ep)) co_return co_await b->WritePackets(packets);
  auto* reported = dynamic_cast<ReportedWriter*>(&ep);
  BatchSent sent;
  for (Packet& p : packets) {
    if (reported) {
      auto r = co_await reported->WritePacketReported(p.bytes());
      if (!r && !is(r.error(), errs::packetTooBig())) co_return fail(r.error());
      if (!r || !*r) continue;
    } else {
      auto st = co_await ep.WritePacket(p.bytes());
      if (!st && !is(st.error(), errs::packetTooBig())) co_return fail(st.error());
      if (!st) continue;
    }
    ++sent.packets;
    sent.bytes += p.size();
  }
  co_return sent;
}

}  // namespace marlevo::carrier
