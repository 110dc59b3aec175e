#include "diag/record.hpp"

namespace marlevo::diag {

namespace {

// Every value written is plain ASCII, but nothing that reaches a line may
// break its JSON.
void quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(char(c));
    } else if (c < 0x20 || c >= 0x7f) {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(char(c));
    }
  }
  out.push_back('"');
}

class Line {
 public:
  Line() { out_.push_back('{'); }
  void text(std::string_view key, std::string_view value) {
    if (value.empty()) return;
    field(key);
    quoted(out_, value);
  }
  template <class N>
  void number(std::string_view key, N value) {
    field(key);
    out_ += std::to_string(value);
  }
  void flag(std::string_view key, bool value) {
    field(key);
    out_ += value ? "true" : "false";
  }
  std::string done() {
    out_ += "}\n";
    return std::move(out_);
  }

 private:
  void field(std::string_view key) {
    if (out_.size() > 1) out_.push_back(',');
    quoted(out_, key);
    out_.push_back(':');
  }
  std::string out_;
};

}  // namespace

std::string encodeLine(const ServerRecord& r) {
  Line l;
  l.number("v", 1);
  l.text("component", "server");
  l.text("time", formatRFC3339(r.time));
  l.text("event", r.event);
  l.text("stage", r.stage);
  l.text("reason", r.reason);
  l.text("transport", r.transport);
  l.text("session", r.session);
  l.text("peer", r.peer);
  l.text("trace", r.trace);
  if (r.durationMS) l.number("duration_ms", *r.durationMS);
  if (r.count) l.number("count", r.count);
  if (r.mtu) l.number("mtu", r.mtu);
  if (r.downlinkQueuePackets) l.number("downlink_queue_packets", r.downlinkQueuePackets);
  if (r.peerCount) l.number("peer_count", r.peerCount);
  if (r.connectionLimit) l.number("connection_limit", r.connectionLimit);
  if (r.http3) l.flag("http3_enabled", *r.http3);
  if (r.ech) l.flag("ech_required", *r.ech);
  if (r.totals) {
    l.number("rx_packets", r.totals->rxPackets);
    l.number("rx_bytes", r.totals->rxBytes);
    l.number("tx_packets", r.totals->txPackets);
    l.number("tx_bytes", r.totals->txBytes);
    l.number("tx_queue_dropped_packets", r.totals->txQueueDroppedPackets);
  }
  return l.done();
}

}  // namespace marlevo::diag
