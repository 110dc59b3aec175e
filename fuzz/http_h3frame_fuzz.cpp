// The HTTP/3 wire pieces we parse beside nghttp3: a peer's control stream
// opening (in arbitrary chunks), SETTINGS payloads, the head of our own
// control stream being patched, HTTP datagrams and capsule headers. The
// first byte picks the chunk size for the stream reader.
#include <cstdint>
#include <span>

#include "http/h3/frame.hpp"

using namespace marlevo;
using namespace marlevo::http::h3;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::size_t chunk = data[0] % 16 + 1;
  std::span<const std::uint8_t> in(data + 1, size - 1);

  ControlStreamReader reader;
  for (std::size_t off = 0; off < in.size() && reader.state() == ControlStreamReader::State::reading; off += chunk) {
    reader.feed(in.subspan(off, std::min(chunk, in.size() - off)));
  }
  if (reader.state() == ControlStreamReader::State::done) {
    const Settings& s = reader.settings();
    (void)s.h3Datagram();
    (void)s.extendedConnect();
  }

  if (auto s = parseSettings(in)) {
    // What parses must encode back to the same entries.
    Bytes payload;
    for (auto [k, v] : s->entries) {
      appendVarint(payload, k);
      appendVarint(payload, v);
    }
    auto again = parseSettings(payload);
    if (!again || again->entries != s->entries) __builtin_trap();
  }

  const std::pair<std::uint64_t, std::uint64_t> extra[] = {{kSettingH3Datagram, 1}};
  std::size_t consumed = 0;
  if (auto p = patchControlStream(in, extra, consumed); p && *p) {
    if (consumed > in.size()) __builtin_trap();
    // The patched opening is a control stream whose SETTINGS carry ours.
    auto type = readVarint(**p);
    ControlStreamReader check;
    if (!type || check.feed(std::span(**p).subspan(type->second)) != ControlStreamReader::State::done ||
        !check.settings().get(kSettingH3Datagram)) {
      __builtin_trap();
    }
  }

  if (auto d = parseDatagram(in)) {
    if (d->streamId % 4 != 0 || d->payload.size() > in.size()) __builtin_trap();
  }
  if (auto c = readCapsuleHeader(in)) {
    if (c->headerSize > in.size()) __builtin_trap();
  }
  return 0;
}
