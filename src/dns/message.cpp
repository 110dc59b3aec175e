// Reading a message: one pass that checks everything, then views that walk
// the checked bytes again without any failure left to report.
#include <algorithm>

#include "dns/wire.hpp"

namespace marlevo::dns {

using detail::get16;
using detail::get32;

namespace {

const Error& countError(int section) {
  switch (section) {
    case 0:
      return errs::questionCount();
    case 1:
      return errs::answerCount();
    case 2:
      return errs::authorityCount();
    default:
      return errs::additionalCount();
  }
}

Header headerOf(const std::uint8_t* p) {
  Header h;
  h.id = get16(p);
  std::uint8_t a = p[2], b = p[3];
  h.response = (a & 0x80) != 0;
  h.opcode = static_cast<std::uint8_t>((a >> 3) & 0x0F);
  h.authoritative = (a & 0x04) != 0;
  h.truncated = (a & 0x02) != 0;
  h.recursionDesired = (a & 0x01) != 0;
  h.recursionAvailable = (b & 0x80) != 0;
  h.zero = (b & 0x40) != 0;
  h.authenticData = (b & 0x20) != 0;
  h.checkingDisabled = (b & 0x10) != 0;
  h.rcode = b & 0x0F;
  return h;
}

}  // namespace

Result<Message> Message::parse(std::span<const std::uint8_t> wire) {
  if (wire.size() > kMaxMessage) return fail(errs::tooLong());
  if (wire.size() < kHeaderSize) return fail(errs::truncatedHeader());
  Message m;
  m.wire_ = wire;
  m.header_ = headerOf(wire.data());
  for (int s = 0; s < 4; ++s) m.counts_[s] = get16(wire.data() + 4 + 2 * s);

  std::size_t pos = kHeaderSize;
  m.starts_[0] = pos;
  for (std::uint16_t i = 0; i < m.counts_[0]; ++i) {
    if (pos == wire.size()) return fail(countError(0));
    auto next = detail::readName(wire, pos, i == 0 ? &m.first_.name : nullptr);
    if (!next) return fail(next.error());
    if (*next + 4 > wire.size()) return fail(errs::truncatedQuestion());
    if (i == 0) {
      m.first_.type = get16(wire.data() + *next);
      m.first_.klass = get16(wire.data() + *next + 2);
    }
    pos = *next + 4;
  }

  for (int s = 1; s < 4; ++s) {
    m.starts_[s] = pos;
    for (std::uint16_t i = 0; i < m.counts_[s]; ++i) {
      if (pos == wire.size()) return fail(countError(s));
      std::size_t ownerLen = 0;
      auto next = detail::readName(wire, pos, nullptr, &ownerLen);
      if (!next) return fail(next.error());
      std::size_t f = *next;
      if (f + 10 > wire.size()) return fail(errs::truncatedRecord());
      std::uint16_t type = get16(wire.data() + f);
      std::uint16_t klass = get16(wire.data() + f + 2);
      std::uint32_t ttl = get32(wire.data() + f + 4);
      std::size_t len = get16(wire.data() + f + 8);
      std::size_t data = f + 10;
      if (data + len > wire.size()) return fail(errs::truncatedRecordData());
      if (type == kTypeOPT) {
        if (s != 3) return fail(errs::optOutsideAdditional());
        if (m.edns_) return fail(errs::optTwice());
        if (ownerLen != 1) return fail(errs::optOwner());
      }
      if (auto ok = detail::checkData(wire, data, len, type); !ok) return fail(ok.error());
      if (type == kTypeOPT) {
        m.edns_ = detail::ednsOf(klass, ttl, wire.subspan(data, len));
        m.header_.rcode = static_cast<std::uint16_t>(m.header_.rcode | (ttl >> 24) << 4);
      }
      pos = data + len;
    }
  }
  if (pos != wire.size()) return fail(errs::trailingBytes());
  return m;
}

Message::Questions Message::questions() const {
  Questions q;
  q.wire_ = wire_;
  q.pos_ = starts_[0];
  q.count_ = counts_[0];
  return q;
}

Message::Records Message::records(Section s) const {
  Records r;
  if (s == Section::question) return r;
  r.wire_ = wire_;
  r.pos_ = starts_[static_cast<int>(s)];
  r.count_ = counts_[static_cast<int>(s)];
  return r;
}

Message::Questions::Iterator::Iterator(std::span<const std::uint8_t> wire, std::size_t pos, std::uint16_t left)
    : wire_(wire), pos_(pos), left_(left) {
  ++*this;
}

Message::Questions::Iterator& Message::Questions::Iterator::operator++() {
  if (left_ == 0) {
    done_ = true;
    return *this;
  }
  auto next = detail::readName(wire_, pos_, &cur_.name);
  if (!next || *next + 4 > wire_.size()) {
    done_ = true;
    return *this;
  }
  cur_.type = get16(wire_.data() + *next);
  cur_.klass = get16(wire_.data() + *next + 2);
  pos_ = *next + 4;
  --left_;
  return *this;
}

Message::Records::Iterator::Iterator(std::span<const std::uint8_t> wire, std::size_t pos, std::uint16_t left)
    : wire_(wire), pos_(pos), left_(left) {
  ++*this;
}

Message::Records::Iterator& Message::Records::Iterator::operator++() {
  if (left_ == 0) {
    done_ = true;
    return *this;
  }
  auto next = detail::readName(wire_, pos_, &cur_.name);
  if (!next || *next + 10 > wire_.size()) {
    done_ = true;
    return *this;
  }
  const std::uint8_t* f = wire_.data() + *next;
  std::size_t len = get16(f + 8);
  if (*next + 10 + len > wire_.size()) {
    done_ = true;
    return *this;
  }
  cur_.type = get16(f);
  cur_.klass = get16(f + 2);
  cur_.ttl = get32(f + 4);
  cur_.data = wire_.subspan(*next + 10, len);
  RecordAccess::setMessage(cur_, wire_);
  pos_ = *next + 10 + len;
  --left_;
  return *this;
}

std::size_t UDPPayloadLimit(const Message& query, std::size_t ceiling) {
  ceiling = std::max(ceiling, kMinUDPPayload);
  if (!query.edns()) return kMinUDPPayload;
  return std::clamp<std::size_t>(query.edns()->udpSize, kMinUDPPayload, ceiling);
}

}  // namespace marlevo::dns
