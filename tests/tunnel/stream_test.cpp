// The framing stream over a scripted byte source and a recording byte sink.
#include <deque>

#include <boost/asio/detached.hpp>

#include "core/async.hpp"
#include "packets.hpp"
#include "tunnel/errors.hpp"
#include "tunnel/stream.hpp"

namespace marlevo::tunnel::testing {
namespace {

using namespace std::chrono_literals;
using marlevo::testing::runCo;

// Hands out its bytes `step` at a time, then ends with `end`; with `hold`,
// waits at the end until shut down.
class ScriptedReader final : public http::Reader {
 public:
  Bytes data;
  std::size_t step = 1 << 20;
  Error end = marlevo::errs::eof();
  bool hold = false;
  Context shut = Context::background().child();
  int reads = 0;

  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> out) override {
    ++reads;
    if (off_ == data.size()) {
      if (hold) {
        co_await waitDone(shut);
        co_return fail(http::errs::bodyClosed());
      }
      co_return fail(end);
    }
    std::size_t n = std::min({out.size(), step, data.size() - off_});
    std::memcpy(out.data(), data.data() + off_, n);
    off_ += n;
    co_return n;
  }

 private:
  std::size_t off_ = 0;
};

// Records each write; can fail, take too little, or block until aborted.
class RecordingWriter final : public http::Writer {
 public:
  std::vector<Bytes> writes;
  Error failWith;
  bool takeLess = false;
  bool block = false;
  Context aborted = Context::background().child();

  asio::awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> data) override {
    if (block) {
      co_await waitDone(aborted);
      co_return fail(http::errs::deadline());
    }
    if (failWith) co_return fail(failWith);
    writes.emplace_back(data.begin(), data.end());
    co_return takeLess ? data.size() - 1 : data.size();
  }
};

struct Fixture {
  ScriptedReader reader;
  RecordingWriter writer;
  int shutdowns = 0;
  int aborts = 0;
  int flushes = 0;
  Error flushErr;
  std::shared_ptr<packetStream> stream;

  explicit Fixture(bool withFlush = false) {
    StreamParts p;
    p.reader = &reader;
    p.writer = &writer;
    if (withFlush) {
      p.flush = [this]() -> asio::awaitable<Status> {
        ++flushes;
        if (flushErr) co_return fail(flushErr);
        co_return Status{};
      };
    }
    p.shutdown = [this] {
      ++shutdowns;
      reader.shut.cancel();
    };
    p.abortWrite = [this] {
      ++aborts;
      writer.aborted.cancel();
    };
    stream = std::make_shared<packetStream>(std::move(p));
  }
};

std::string outcome(const Result<carrier::Packet>& r) {
  if (!r) return r.error().text();
  return "packet " + std::to_string(r->size());
}

// What successive reads return for a given byte stream, delivered in
// pieces of every size: the frame boundary never depends on the chunking.
TEST(StreamRead, FramesAndTheirFaults) {
  Bytes good = ipv4(60);
  Bytes shortLen = frame(ipv4(60));
  shortLen[1] = 19;  // a 19-byte frame cannot hold an IP packet
  Bytes lies = frame(ipv4(60));
  lies[2 + 3] = 52;  // IPv4 total length 52 in a 60-byte frame
  Bytes cutHead = {0x00};
  Bytes cutBody = frame(ipv4(60));
  cutBody.resize(30);
  Bytes headerOnly = {0x00, 0x3c};
  Bytes zero = {0x00, 0x00};
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    std::string name;
    Bytes input;
    std::vector<std::string> want;  // one per read
  };
  const Case cases[] = {
      {"two frames then the end, which sticks",
       cat({frame(good), frame(ipv6(41))}),
       {"packet 60", "packet 41", "EOF", "EOF", "EOF"}},
      {"length 19", cat({shortLen, frame(good)}), {"invalid IP packet", "invalid IP packet"}},
      {"length 0", cat({zero, frame(good)}), {"invalid IP packet", "invalid IP packet"}},
      {"60 bytes framed, 52 in the header", cat({lies, frame(good)}), {"invalid IP packet", "invalid IP packet"}},
      {"cut inside the length", cat({frame(good), cutHead}), {"packet 60", "unexpected EOF", "unexpected EOF"}},
      {"cut inside the packet", cat({frame(good), cutBody}), {"packet 60", "unexpected EOF", "unexpected EOF"}},
      {"cut right after the length", headerOnly, {"unexpected EOF", "unexpected EOF"}},
      {"nothing at all", {}, {"EOF", "EOF"}},
  };
  for (const Case& c : cases) {
    for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 20}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(step));
      Fixture f;
      f.reader.data = c.input;
      f.reader.step = step;
      asio::io_context io;
      std::vector<std::string> got;
      runCo(io, [&]() -> asio::awaitable<void> {
        for (std::size_t i = 0; i < c.want.size(); ++i) got.push_back(outcome(co_await f.stream->ReadPacket()));
      }());
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(StreamRead, PacketsArriveByteExact) {
  Fixture f;
  PacketSequence seq(1);
  std::vector<Bytes> sent;
  for (int i = 0; i < 200; ++i) {
    sent.push_back(seq.next());
    Bytes fr = frame(sent.back());
    f.reader.data.insert(f.reader.data.end(), fr.begin(), fr.end());
  }
  f.reader.step = 1000;
  asio::io_context io;
  runCo(io, [&]() -> asio::awaitable<void> {
    for (const Bytes& want : sent) {
      auto got = co_await f.stream->ReadPacket();
      EXPECT_TRUE(got && bytesOf(*got) == want);
    }
  }());
}

TEST(StreamWrite, OneWritePerFrameIntoAReusedBuffer) {
  Fixture f(true);
  asio::io_context io;
  Bytes big = ipv4(1280), small = ipv4(20), v6 = ipv6(100);
  runCo(io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await f.stream->WritePacket(big));
    std::size_t cap = f.stream->writeBufferCapacity();
    EXPECT_TRUE(co_await f.stream->WritePacket(small));
    EXPECT_TRUE(co_await f.stream->WritePacket(v6));
    EXPECT_TRUE(co_await f.stream->WritePacket(big));
    EXPECT_EQ(f.stream->writeBufferCapacity(), cap);
  }());
  ASSERT_EQ(f.writer.writes.size(), 4u);
  EXPECT_EQ(f.writer.writes[0], frame(big));
  EXPECT_EQ(f.writer.writes[1], frame(small));
  EXPECT_EQ(f.writer.writes[2], frame(v6));
  EXPECT_EQ(f.flushes, 4);
}

TEST(StreamWrite, ABadPacketIsRefusedAloneAndFailuresStick) {
  Bytes good = ipv4(100);
  Bytes bad = good;
  bad[3] = 99;  // total length disagrees
  struct Case {
    std::string name;
    std::function<void(Fixture&)> arrange;
    std::string first, later;
    std::size_t written;
  };
  const Case cases[] = {
      {"bad packet, then a good one", [](Fixture&) {}, "invalid IP packet", "ok", 1},
      {"sink error", [](Fixture& f) { f.writer.failWith = Error::make("broken pipe"); }, "broken pipe", "broken pipe", 0},
      {"short write", [](Fixture& f) { f.writer.takeLess = true; }, "short write", "short write", 1},
      {"flush error", [](Fixture& f) { f.flushErr = Error::make("flush failed"); }, "flush failed", "flush failed", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(true);
    c.arrange(f);
    asio::io_context io;
    std::string first, later;
    runCo(io, [&]() -> asio::awaitable<void> {
      auto a = co_await f.stream->WritePacket(c.name.starts_with("bad") ? bad : good);
      first = a ? "ok" : a.error().text();
      // A second, well-formed packet: it goes out unless a failure stuck.
      auto b = co_await f.stream->WritePacket(good);
      later = b ? "ok" : b.error().text();
    }());
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(later, c.later);
    EXPECT_EQ(f.writer.writes.size(), c.written);
  }
  // Not a packet at all, and too big to frame.
  Fixture f;
  asio::io_context io;
  runCo(io, [&]() -> asio::awaitable<void> {
    Bytes tiny(19, 0x45), huge(70000, 0);
    EXPECT_EQ((co_await f.stream->WritePacket(tiny)).error().text(), "invalid IP packet");
    EXPECT_EQ((co_await f.stream->WritePacket(huge)).error().text(), "invalid IP packet");
  }());
  EXPECT_TRUE(f.writer.writes.empty());
}

TEST(StreamClose, TwiceAndThenEverythingIsClosed) {
  Fixture f;
  f.reader.data = frame(ipv4(40));
  EXPECT_TRUE(f.stream->Close());
  EXPECT_TRUE(f.stream->Close());
  EXPECT_EQ(f.shutdowns, 1);
  EXPECT_EQ(f.aborts, 0);  // no write was in progress
  asio::io_context io;
  runCo(io, [&]() -> asio::awaitable<void> {
    auto w = co_await f.stream->WritePacket(ipv4(40));
    EXPECT_TRUE(!w && is(w.error(), marlevo::errs::closed()));
    auto r = co_await f.stream->ReadPacket();
    EXPECT_TRUE(!r && is(r.error(), marlevo::errs::closed()));
    EXPECT_EQ(r.error().text(), "use of closed network connection");
  }());
  EXPECT_TRUE(f.writer.writes.empty());
  EXPECT_EQ(f.reader.reads, 0);
}

// Close from another task while a read and a write are blocked: shutdown
// releases the read, abortWrite the write, and drain returns after both.
TEST(StreamClose, ReleasesBlockedReadAndWrite) {
  Fixture f;
  f.reader.hold = true;
  f.writer.block = true;
  asio::io_context io;
  std::string readOut, writeOut;
  bool drained = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { readOut = outcome(co_await f.stream->ReadPacket()); },
                 asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto w = co_await f.stream->WritePacket(ipv4(40));
        writeOut = w ? "ok" : w.error().text();
      },
      asio::detached);
  runCo(io, [&]() -> asio::awaitable<void> {
    co_await sleepFor(Context::background(), 20ms);
    EXPECT_TRUE(readOut.empty() && writeOut.empty());
    f.stream->Close();
    co_await f.stream->drain();
    drained = true;
  }());
  EXPECT_TRUE(drained);
  EXPECT_EQ(f.aborts, 1);
  // Both report the close, whatever the transport made of it.
  EXPECT_EQ(readOut, "use of closed network connection");
  EXPECT_EQ(writeOut, "use of closed network connection");
}

// A second reader waits for the first: one reader at a time.
TEST(StreamRead, OneReaderAtATime) {
  Fixture f;
  Bytes a = ipv4(30), b = ipv4(31);
  f.reader.data = frame(a);
  Bytes fb = frame(b);
  f.reader.data.insert(f.reader.data.end(), fb.begin(), fb.end());
  f.reader.step = 1;
  asio::io_context io;
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto r = co_await f.stream->ReadPacket();
          if (r) sizes.push_back(r->size());
        },
        asio::detached);
  }
  runCo(io, [&]() -> asio::awaitable<void> { co_await sleepFor(Context::background(), 20ms); }());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{30, 31}));
}

}  // namespace
}  // namespace marlevo::tunnel::testing
