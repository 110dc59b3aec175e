#include "http/h3/settings.hpp"

namespace marlevo::http::h3::detail {

Result<std::size_t> SettingsShim::outgoing(std::int64_t id, ngtcp2_vec* vecs, std::size_t count, std::size_t cap) {
  if (id != ctrl_ || patched_ || cap == 0) return count;
  if (patch_.empty()) {
    Bytes head;
    for (std::size_t i = 0; i < count; ++i) head.insert(head.end(), vecs[i].base, vecs[i].base + vecs[i].len);
    std::size_t consumed = 0;
    auto p = patchControlStream(head, extra_, consumed);
    if (!p) return fail(p.error());
    // nghttp3 queues the stream type and SETTINGS together when the stream
    // is bound; anything less is not a state we can patch.
    if (!*p) return fail("incomplete SETTINGS on the control stream");
    patch_ = std::move(**p);
    consumed_ = consumed;
  }
  vecs[0].base = patch_.data() + patchSent_;
  vecs[0].len = patch_.size() - patchSent_;
  return std::size_t{1};
}

std::size_t SettingsShim::written(std::int64_t id, std::size_t bytes) {
  if (id != ctrl_ || patched_) return bytes;
  patchSent_ += bytes;
  if (patchSent_ < patch_.size()) return 0;
  patched_ = true;
  return consumed_;
}

void SettingsShim::closed(std::int64_t id) {
  auto it = uni_.find(id);
  if (it != uni_.end() && !it->second.control) uni_.erase(it);
}

std::uint64_t SettingsShim::acked(std::int64_t id, std::uint64_t bytes) {
  if (id != ctrl_) return bytes;
  ackedOurs_ += bytes;
  // nghttp3's prefix counts as acknowledged only when all of ours is.
  std::uint64_t theirs = ackedOurs_ < patch_.size() ? 0 : ackedOurs_ - patch_.size() + consumed_;
  std::uint64_t delta = theirs - ackedTheirs_;
  ackedTheirs_ = theirs;
  return delta;
}

Status SettingsShim::incoming(std::int64_t id, std::span<const std::uint8_t> data) {
  auto [it, fresh] = uni_.try_emplace(id);
  Uni& u = it->second;
  if (!u.typed) {
    while (!data.empty() && !u.typed) {
      u.typeBytes.push_back(data.front());
      data = data.subspan(1);
      if (auto t = readVarint(u.typeBytes)) {
        u.typed = true;
        u.control = t->first == kStreamControl;
      }
    }
    if (!u.typed) return {};
    if (u.control) {
      if (peerControlSeen_) {
        errorCode_ = 0x103;  // H3_STREAM_CREATION_ERROR; nghttp3 closes too
        return fail("second control stream");
      }
      peerControlSeen_ = true;
    }
  }
  if (!u.control || u.reader.state() != ControlStreamReader::State::reading) return {};
  auto st = u.reader.feed(data);
  if (st == ControlStreamReader::State::failed) {
    errorCode_ = u.reader.missingSettings() ? kH3MissingSettings : kH3SettingsError;
    return fail(u.reader.error());
  }
  if (st == ControlStreamReader::State::done) peer_ = u.reader.settings();
  return {};
}

}  // namespace marlevo::http::h3::detail
