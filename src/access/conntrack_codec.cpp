#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>

#include "access/conntrack.hpp"

namespace marlevo::access {

namespace errs {
MARLEVO_SENTINEL(incompleteSnapshotE, "incomplete netfilter conntrack snapshot")
const Error& incompleteSnapshot() { return incompleteSnapshotE(); }
}  // namespace errs

namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::uint16_t kMsgEntry = (NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_NEW;
constexpr std::uint16_t kMsgGet = (NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_GET;
constexpr std::size_t kHeader = sizeof(nlmsghdr);
constexpr std::size_t kAttrHeader = sizeof(nlattr);
constexpr std::size_t kGenHeader = sizeof(nfgenmsg);
static_assert(kMsgEntry == 0x0100 && kMsgGet == 0x0101 && kHeader == 16 && kAttrHeader == 4 && kGenHeader == 4);

constexpr std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// The one attribute of `type` in `list`. The whole list must be well-formed
// to its exact end and hold the type exactly once.
std::optional<Bytes> required(Bytes list, std::uint16_t type) {
  std::optional<Bytes> found;
  std::size_t pos = 0;
  while (pos < list.size()) {
    std::size_t left = list.size() - pos;
    if (left < kAttrHeader) return std::nullopt;
    nlattr a;
    std::memcpy(&a, list.data() + pos, kAttrHeader);
    if (a.nla_len < kAttrHeader || align4(a.nla_len) > left) return std::nullopt;
    if ((a.nla_type & NLA_TYPE_MASK) == type) {
      if (found) return std::nullopt;
      found = list.subspan(pos + kAttrHeader, a.nla_len - kAttrHeader);
    }
    pos += align4(a.nla_len);
  }
  return found;
}

// One conntrack entry: its addresses inside `prefix`, added only if all of
// the entry is sound.
bool collectEntry(Bytes payload, const Prefix& prefix, AddressSet& out) {
  if (payload.size() < kGenHeader) return false;
  nfgenmsg g;
  std::memcpy(&g, payload.data(), kGenHeader);
  if (g.nfgen_family != AF_INET || g.version != NFNETLINK_V0) return false;
  Bytes attrs = payload.subspan(kGenHeader);

  std::array<IPAddr, 4> found;
  std::size_t n = 0;
  for (std::uint16_t tupleType : {CTA_TUPLE_ORIG, CTA_TUPLE_REPLY}) {
    auto tuple = required(attrs, tupleType);
    if (!tuple) return false;
    auto ip = required(*tuple, CTA_TUPLE_IP);
    if (!ip) return false;
    for (std::uint16_t addrType : {CTA_IP_V4_SRC, CTA_IP_V4_DST}) {
      auto a = required(*ip, addrType);
      if (!a || a->size() != 4) return false;
      IPAddr addr = IPAddr::v4({(*a)[0], (*a)[1], (*a)[2], (*a)[3]});
      if (prefix.contains(addr)) found[n++] = addr;
    }
  }
  for (std::size_t i = 0; i < n; ++i) out.insert(found[i]);
  return true;
}

// Calls fn(header, payload) for each message; false when the datagram is
// not a clean sequence of netlink messages or fn returns false. A message's
// padding may be cut short only at the datagram's end.
template <class Fn>
bool eachMessage(Bytes data, Fn&& fn) {
  std::size_t pos = 0;
  while (pos < data.size()) {
    std::size_t left = data.size() - pos;
    if (left < kHeader) return false;
    nlmsghdr h;
    std::memcpy(&h, data.data() + pos, kHeader);
    if (h.nlmsg_len < kHeader || h.nlmsg_len > left) return false;
    if (!fn(h, data.subspan(pos + kHeader, h.nlmsg_len - kHeader))) return false;
    pos += std::min(align4(h.nlmsg_len), left);
  }
  return true;
}

}  // namespace

std::array<std::uint8_t, kConntrackRequestSize> conntrackDumpRequest() {
  nlmsghdr h{};
  h.nlmsg_len = kConntrackRequestSize;
  h.nlmsg_type = kMsgGet;
  h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  h.nlmsg_seq = kConntrackDumpSeq;
  h.nlmsg_pid = 0;
  nfgenmsg g{};
  g.nfgen_family = AF_INET;
  g.version = NFNETLINK_V0;
  g.res_id = 0;
  std::array<std::uint8_t, kConntrackRequestSize> out;
  std::memcpy(out.data(), &h, kHeader);
  std::memcpy(out.data() + kHeader, &g, kGenHeader);
  return out;
}

Result<DumpStep> decodeConntrackDatagram(const ConntrackDatagram& d, const Prefix& prefix, AddressSet& out) {
  if (d.senderPort != 0 || d.truncated || d.bytes.empty()) return fail(errs::incompleteSnapshot());
  // The whole datagram must parse before any of it counts.
  if (!eachMessage(d.bytes, [](const nlmsghdr&, Bytes) { return true; })) return fail(errs::incompleteSnapshot());

  bool done = false;
  bool ok = eachMessage(d.bytes, [&](const nlmsghdr& h, Bytes payload) {
    if (done) return true;  // nothing after "done" belongs to the dump
    if (h.nlmsg_seq != kConntrackDumpSeq || (h.nlmsg_flags & NLM_F_DUMP_INTR) != 0) return false;
    if (h.nlmsg_type == kMsgEntry) return collectEntry(payload, prefix, out);
    if (h.nlmsg_type == NLMSG_DONE) {
      if (!payload.empty()) {
        std::int32_t code;
        if (payload.size() < sizeof code) return false;
        std::memcpy(&code, payload.data(), sizeof code);
        if (code != 0) return false;
      }
      done = true;
      return true;
    }
    return false;  // errors and anything else: not a clean dump
  });
  if (!ok) return fail(errs::incompleteSnapshot());
  return done ? DumpStep::done : DumpStep::more;
}

}  // namespace marlevo::access
