#include "http/h3/frame.hpp"

#include <cstdio>

namespace marlevo::http::h3 {

std::size_t varintSize(std::uint64_t v) {
  if (v < 64) return 1;
  if (v < 16384) return 2;
  if (v < (1ull << 30)) return 4;
  return 8;
}

std::size_t putVarint(std::uint8_t* out, std::uint64_t v) {
  std::size_t n = varintSize(v);
  static constexpr std::uint8_t prefix[] = {0, 0x40, 0, 0x80, 0, 0, 0, 0xc0};
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * (n - 1 - i)));
  out[0] |= prefix[n - 1];
  return n;
}

void appendVarint(Bytes& out, std::uint64_t v) {
  std::uint8_t b[8];
  std::size_t n = putVarint(b, v);
  out.insert(out.end(), b, b + n);
}

std::optional<std::pair<std::uint64_t, std::size_t>> readVarint(std::span<const std::uint8_t> in) {
  if (in.empty()) return std::nullopt;
  std::size_t n = std::size_t{1} << (in[0] >> 6);
  if (in.size() < n) return std::nullopt;
  std::uint64_t v = in[0] & 0x3f;
  for (std::size_t i = 1; i < n; ++i) v = v << 8 | in[i];
  return std::pair{v, n};
}

std::optional<std::uint64_t> Settings::get(std::uint64_t id) const {
  for (const auto& [k, v] : entries) {
    if (k == id) return v;
  }
  return std::nullopt;
}

Result<Settings> parseSettings(std::span<const std::uint8_t> p) {
  Settings s;
  while (!p.empty()) {
    auto id = readVarint(p);
    if (!id) return fail("malformed SETTINGS frame");
    auto val = readVarint(p.subspan(id->second));
    if (!val) return fail("malformed SETTINGS frame");
    p = p.subspan(id->second + val->second);
    if (s.get(id->first)) {
      char buf[48];
      std::snprintf(buf, sizeof(buf), "duplicate setting 0x%llx", static_cast<unsigned long long>(id->first));
      return fail(buf);
    }
    if (id->first == kSettingH3Datagram && val->first > 1) return fail("invalid H3_DATAGRAM value");
    if (id->first == kSettingEnableConnect && val->first > 1) return fail("invalid ENABLE_CONNECT_PROTOCOL value");
    s.entries.emplace_back(id->first, val->first);
  }
  return s;
}

ControlStreamReader::State ControlStreamReader::fail(Error e) {
  error_ = std::move(e);
  state_ = State::failed;
  buf_.clear();
  return state_;
}

ControlStreamReader::State ControlStreamReader::feed(std::span<const std::uint8_t> data) {
  if (state_ != State::reading) return state_;
  // Only what the first frame can need is kept.
  std::size_t room = kMaxSettings + 16 - buf_.size();
  buf_.insert(buf_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(std::min(room, data.size())));
  auto type = readVarint(buf_);
  if (!type) return state_;
  if (type->first != kFrameSettings) {
    missing_ = true;
    return fail(Error::make("control stream must open with SETTINGS"));
  }
  auto len = readVarint(std::span(buf_).subspan(type->second));
  if (!len) return state_;
  if (len->first > kMaxSettings) return fail(Error::make("SETTINGS frame too large"));
  std::size_t head = type->second + len->second;
  if (buf_.size() < head + len->first) {
    if (buf_.size() >= kMaxSettings + 16) return fail(Error::make("SETTINGS frame too large"));
    return state_;
  }
  auto parsed = parseSettings(std::span(buf_).subspan(head, static_cast<std::size_t>(len->first)));
  if (!parsed) return fail(parsed.error());
  settings_ = std::move(*parsed);
  buf_.clear();
  buf_.shrink_to_fit();
  state_ = State::done;
  return state_;
}

Result<std::optional<Bytes>> patchControlStream(std::span<const std::uint8_t> head,
                                                std::span<const std::pair<std::uint64_t, std::uint64_t>> extra,
                                                std::size_t& consumed) {
  auto st = readVarint(head);
  if (!st) return std::optional<Bytes>{};
  if (st->first != kStreamControl) return fail("not a control stream");
  auto rest = head.subspan(st->second);
  auto ft = readVarint(rest);
  if (!ft) return std::optional<Bytes>{};
  if (ft->first != kFrameSettings) return fail("control stream does not open with SETTINGS");
  auto fl = readVarint(rest.subspan(ft->second));
  if (!fl) return std::optional<Bytes>{};
  std::size_t payloadAt = st->second + ft->second + fl->second;
  if (head.size() < payloadAt + fl->first) return std::optional<Bytes>{};
  auto payload = head.subspan(payloadAt, static_cast<std::size_t>(fl->first));
  auto existing = parseSettings(payload);
  if (!existing) return fail(existing.error());
  Bytes added;
  for (const auto& [id, v] : extra) {
    if (existing->get(id)) continue;  // nghttp3 learned to send it itself
    appendVarint(added, id);
    appendVarint(added, v);
  }
  Bytes out;
  out.reserve(payloadAt + payload.size() + added.size() + 8);
  appendVarint(out, kStreamControl);
  appendVarint(out, kFrameSettings);
  appendVarint(out, payload.size() + added.size());
  out.insert(out.end(), payload.begin(), payload.end());
  out.insert(out.end(), added.begin(), added.end());
  consumed = payloadAt + payload.size();
  return std::optional<Bytes>(std::move(out));
}

Result<DatagramView> parseDatagram(std::span<const std::uint8_t> d) {
  auto q = readVarint(d);
  if (!q) return fail("malformed HTTP datagram");
  // A quarter stream ID beyond the largest stream ID cannot name a stream.
  if (q->first > (kMaxVarint >> 2)) return fail("malformed HTTP datagram");
  return DatagramView{static_cast<std::int64_t>(q->first * 4), d.subspan(q->second)};
}

std::optional<CapsuleHeader> readCapsuleHeader(std::span<const std::uint8_t> in) {
  auto t = readVarint(in);
  if (!t) return std::nullopt;
  auto l = readVarint(in.subspan(t->second));
  if (!l) return std::nullopt;
  return CapsuleHeader{t->first, l->first, t->second + l->second};
}

void appendCapsule(Bytes& out, std::uint64_t type, std::span<const std::uint8_t> value) {
  appendVarint(out, type);
  appendVarint(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

}  // namespace marlevo::http::h3
