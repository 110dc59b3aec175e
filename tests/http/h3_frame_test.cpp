// The HTTP/3 pieces we code ourselves: varints, SETTINGS, the control-stream
// patch and its offset bookkeeping, HTTP datagrams and capsule headers.
#include <gtest/gtest.h>

#include "http/h3/frame.hpp"
#include "http/h3/settings.hpp"

namespace marlevo::http::h3 {
namespace {

Bytes frame(std::uint64_t type, const Bytes& payload) {
  Bytes f;
  appendVarint(f, type);
  appendVarint(f, payload.size());
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

Bytes pairs(std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> entries) {
  Bytes p;
  for (auto [k, v] : entries) {
    appendVarint(p, k);
    appendVarint(p, v);
  }
  return p;
}

TEST(H3Frame, VarintsRoundTripAtEveryLength) {
  struct Case {
    std::uint64_t v;
    std::size_t size;
  };
  for (Case c : {Case{0, 1}, Case{63, 1}, Case{64, 2}, Case{16383, 2}, Case{16384, 4}, Case{(1u << 30) - 1, 4},
                 Case{1u << 30, 8}, Case{kMaxVarint, 8}}) {
    SCOPED_TRACE(c.v);
    Bytes b;
    appendVarint(b, c.v);
    ASSERT_EQ(b.size(), c.size);
    auto r = readVarint(b);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, c.v);
    EXPECT_EQ(r->second, c.size);
    EXPECT_FALSE(readVarint(std::span(b).first(c.size - 1)));
  }
  // RFC 9000 A.1's example: 0x7bbd is 15293.
  EXPECT_EQ(readVarint(Bytes{0x7b, 0xbd})->first, 15293u);
}

TEST(H3Frame, SettingsAreParsedStrictly) {
  auto ok = parseSettings(pairs({{6, 16384}, {8, 1}, {0x33, 1}, {0x1f * 7 + 0x21, 9}}));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->h3Datagram());
  EXPECT_TRUE(ok->extendedConnect());
  EXPECT_EQ(ok->get(6), 16384u);
  EXPECT_EQ(ok->entries.size(), 4u);  // unknown (grease) settings are kept

  struct Bad {
    Bytes payload;
    const char* error;
  };
  Bytes truncated = pairs({{6, 16384}});
  truncated.pop_back();
  for (const Bad& b : {Bad{truncated, "malformed SETTINGS frame"}, Bad{Bytes{0x06}, "malformed SETTINGS frame"},
                       Bad{pairs({{6, 1}, {6, 1}}), "duplicate setting 0x6"},
                       Bad{pairs({{0x33, 2}}), "invalid H3_DATAGRAM value"},
                       Bad{pairs({{8, 5}}), "invalid ENABLE_CONNECT_PROTOCOL value"}}) {
    auto r = parseSettings(b.payload);
    ASSERT_FALSE(r) << b.error;
    EXPECT_EQ(r.error().text(), b.error);
  }
}

TEST(H3Frame, ControlStreamReaderTakesAnyFragmentation) {
  Bytes stream = frame(kFrameSettings, pairs({{6, 16384}, {0x33, 1}}));
  Bytes more = frame(0x07, Bytes{0x04});  // GOAWAY after SETTINGS
  stream.insert(stream.end(), more.begin(), more.end());
  for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{5}, stream.size()}) {
    SCOPED_TRACE(chunk);
    ControlStreamReader r;
    for (std::size_t off = 0; off < stream.size(); off += chunk) {
      r.feed(std::span(stream).subspan(off, std::min(chunk, stream.size() - off)));
    }
    ASSERT_EQ(r.state(), ControlStreamReader::State::done);
    EXPECT_TRUE(r.settings().h3Datagram());
  }

  ControlStreamReader data;
  EXPECT_EQ(data.feed(frame(0x00, Bytes{1, 2})), ControlStreamReader::State::failed);
  EXPECT_TRUE(data.missingSettings());
  ControlStreamReader huge;
  Bytes head;
  appendVarint(head, kFrameSettings);
  appendVarint(head, ControlStreamReader::kMaxSettings + 1);
  EXPECT_EQ(huge.feed(head), ControlStreamReader::State::failed);
  EXPECT_EQ(huge.error().text(), "SETTINGS frame too large");
  EXPECT_FALSE(huge.missingSettings());
}

TEST(H3Frame, PatchAddsOurSettingsOnce) {
  const std::pair<std::uint64_t, std::uint64_t> extra[] = {{kSettingH3Datagram, 1}};
  Bytes head;
  appendVarint(head, kStreamControl);
  Bytes f = frame(kFrameSettings, pairs({{1, 0}, {7, 0}}));
  head.insert(head.end(), f.begin(), f.end());
  std::size_t settingsEnd = head.size();
  head.push_back(0x07);  // the start of a later frame stays nghttp3's

  std::size_t consumed = 0;
  auto p = patchControlStream(head, extra, consumed);
  ASSERT_TRUE(p && *p);
  EXPECT_EQ(consumed, settingsEnd);
  ControlStreamReader r;
  ASSERT_EQ(r.feed(std::span(**p).subspan(1)), ControlStreamReader::State::done);
  EXPECT_EQ(r.settings().entries, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 0}, {7, 0}, {0x33, 1}}));

  // Already there: nothing added. Not yet whole: wait. Not a control stream: refused.
  Bytes has = {0x00};
  Bytes hf = frame(kFrameSettings, pairs({{0x33, 0}}));
  has.insert(has.end(), hf.begin(), hf.end());
  p = patchControlStream(has, extra, consumed);
  ASSERT_TRUE(p && *p);
  EXPECT_EQ(**p, has);
  p = patchControlStream(std::span(head).first(4), extra, consumed);
  ASSERT_TRUE(p);
  EXPECT_FALSE(*p);
  EXPECT_FALSE(patchControlStream(Bytes{0x02, 0x04, 0x00}, extra, consumed));
}

// The shim between nghttp3 and QUIC: nghttp3 learns that its own prefix was
// written and acknowledged only when all of ours was, and later offsets are
// shifted by the difference.
TEST(H3Frame, ShimTranslatesControlStreamOffsets) {
  detail::SettingsShim shim({{kSettingH3Datagram, 1}});
  shim.setControlStream(3);
  Bytes head = {0x00};
  Bytes f = frame(kFrameSettings, pairs({{6, 100}}));
  head.insert(head.end(), f.begin(), f.end());
  ngtcp2_vec vecs[4] = {{head.data(), 1}, {head.data() + 1, head.size() - 1}};
  auto n = shim.outgoing(3, vecs, 2, 4);
  ASSERT_TRUE(n);
  ASSERT_EQ(*n, 1u);
  std::size_t patched = vecs[0].len;
  EXPECT_EQ(patched, head.size() + 2);  // 0x33 and 1

  // QUIC takes the patch in two pieces.
  EXPECT_EQ(shim.written(3, 3), 0u);
  ngtcp2_vec again[4] = {{head.data(), head.size()}};
  ASSERT_EQ(*shim.outgoing(3, again, 1, 4), 1u);
  EXPECT_EQ(again[0].len, patched - 3);
  EXPECT_EQ(shim.written(3, patched - 3), head.size());
  // From here on the stream passes through.
  Bytes goaway = frame(0x07, Bytes{0x00});
  ngtcp2_vec later[1] = {{goaway.data(), goaway.size()}};
  ASSERT_EQ(*shim.outgoing(3, later, 1, 1), 1u);
  EXPECT_EQ(later[0].base, goaway.data());
  EXPECT_EQ(shim.written(3, goaway.size()), goaway.size());

  EXPECT_EQ(shim.acked(3, patched - 1), 0u);
  EXPECT_EQ(shim.acked(3, 1), head.size());
  EXPECT_EQ(shim.acked(3, goaway.size()), goaway.size());
  EXPECT_EQ(shim.acked(7, 10), 10u);  // other streams unchanged
  EXPECT_EQ(shim.written(7, 10), 10u);
}

TEST(H3Frame, DatagramsAndCapsuleHeaders) {
  Bytes d;
  appendVarint(d, 5);  // stream 20
  d.push_back(0x00);
  d.push_back(0x45);
  auto v = parseDatagram(d);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->streamId, 20);
  EXPECT_EQ(v->payload.size(), 2u);
  EXPECT_EQ(parseDatagram(Bytes{}).error().text(), "malformed HTTP datagram");
  EXPECT_FALSE(parseDatagram(Bytes{0x40}));

  Bytes c;
  appendCapsule(c, 3, Bytes(300, 1));
  auto h = readCapsuleHeader(c);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, 3u);
  EXPECT_EQ(h->length, 300u);
  EXPECT_EQ(h->headerSize, 3u);
  EXPECT_FALSE(readCapsuleHeader(std::span(c).first(2)));
}

}  // namespace
}  // namespace marlevo::http::h3
