// Arbitrary bytes as the body of a tunnel stream, delivered in pieces whose
// sizes the input also chooses. Every packet read must be well-formed, its
// frame must be exactly the bytes that carried it, writing it back must give
// that frame again, and the first error must stick.
#include <cstdint>
#include <cstring>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "packet/packet.hpp"
#include "tunnel/stream.hpp"

using namespace marlevo;

namespace {

class PieceReader final : public http::Reader {
 public:
  PieceReader(const std::uint8_t* data, std::size_t size, std::uint8_t pieces) : d_(data), n_(size), step_(pieces) {}
  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> out) override {
    if (off_ == n_) co_return fail(errs::eof());
    std::size_t step = step_ == 0 ? out.size() : step_;
    std::size_t n = std::min({out.size(), step, n_ - off_});
    std::memcpy(out.data(), d_ + off_, n);
    off_ += n;
    co_return n;
  }
  std::size_t offset() const { return off_; }

 private:
  const std::uint8_t* d_;
  std::size_t n_;
  std::uint8_t step_;
  std::size_t off_ = 0;
};

class KeepWriter final : public http::Writer {
 public:
  std::vector<std::uint8_t> last;
  asio::awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> data) override {
    last.assign(data.begin(), data.end());
    co_return data.size();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  PieceReader reader(data + 1, size - 1, data[0]);
  KeepWriter writer;
  tunnel::StreamParts parts;
  parts.reader = &reader;
  parts.writer = &writer;
  parts.shutdown = [] {};
  auto s = std::make_shared<tunnel::packetStream>(std::move(parts));
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::size_t at = 0;  // where the next frame starts in the body
        for (;;) {
          auto p = co_await s->ReadPacket();
          if (!p) {
            Error first = p.error();
            auto again = co_await s->ReadPacket();
            if (again || again.error() != first) __builtin_trap();
            co_return;
          }
          if (!packet::WellFormed(*p) || p->size() < 20) __builtin_trap();
          const std::uint8_t* frame = data + 1 + at;
          std::size_t len = (std::size_t{frame[0]} << 8) | frame[1];
          if (len != p->size() || std::memcmp(frame + 2, p->data(), len) != 0) __builtin_trap();
          at += len + 2;
          if (!co_await s->WritePacket(*p)) __builtin_trap();
          if (writer.last.size() != len + 2 || std::memcmp(writer.last.data(), frame, len + 2) != 0) __builtin_trap();
        }
      },
      asio::detached);
  io.run();
  return 0;
}
