// A byte source for capsule readers: serves fixed chunks, each read taking at
// most what is left of the current chunk, then ends with a given error.
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/encoding.hpp"
#include "http/http.hpp"

namespace marlevo::masque::testing {

class ChunkReader : public http::Reader {
 public:
  explicit ChunkReader(std::vector<Bytes> chunks, Error end = marlevo::errs::eof())
      : chunks_(std::move(chunks)), end_(std::move(end)) {
    std::erase_if(chunks_, [](const Bytes& c) { return c.empty(); });
  }
  // `data` cut into chunks of `size` bytes.
  static ChunkReader split(std::span<const std::uint8_t> data, std::size_t size, Error end = marlevo::errs::eof()) {
    std::vector<Bytes> chunks;
    for (std::size_t off = 0; off < data.size(); off += size) {
      auto part = data.subspan(off, std::min(size, data.size() - off));
      chunks.emplace_back(part.begin(), part.end());
    }
    return ChunkReader(std::move(chunks), std::move(end));
  }

  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> out) override {
    ++reads;
    if (next_ == chunks_.size()) co_return fail(end_);
    const Bytes& c = chunks_[next_];
    std::size_t n = std::min(out.size(), c.size() - offset_);
    std::memcpy(out.data(), c.data() + offset_, n);
    offset_ += n;
    if (offset_ == c.size()) {
      ++next_;
      offset_ = 0;
    }
    co_return n;
  }

  int reads = 0;

 private:
  std::vector<Bytes> chunks_;
  Error end_;
  std::size_t next_ = 0, offset_ = 0;
};

}  // namespace marlevo::masque::testing
