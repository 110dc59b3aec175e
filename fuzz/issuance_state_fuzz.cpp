// The issued-state file is the operator's only copy of who may connect and
// is read at every start and by every mirror: any bytes must read or fail
// cleanly, whatever sizes the reads come in, and what reads must write back
// to a text that reads to the same state.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "issuance/state_codec.hpp"

namespace {

using namespace marlevo;

// Hands the input out in reads of a fixed size.
class ChunkedSource final : public issuance::ByteSource {
 public:
  ChunkedSource(std::string_view data, std::size_t chunk) : data_(data), chunk_(chunk) {}
  Result<std::size_t> read(std::span<char> out) override {
    std::size_t n = std::min({out.size(), data_.size(), chunk_});
    std::memcpy(out.data(), data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
  std::size_t chunk_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  ChunkedSource src(input, std::size_t(data[0] % 64) + 1);
  auto chunked = issuance::decodeIssuedRecords(src);
  auto whole = issuance::decodeIssuedRecords(input);
  // The read sizes never change the outcome.
  if (bool(chunked) != bool(whole)) __builtin_trap();
  if (!whole) {
    if (chunked.error().text() != whole.error().text()) __builtin_trap();
    return 0;
  }
  if (*chunked != *whole) __builtin_trap();
  auto text = issuance::encodeIssuedRecords(*whole);
  if (!text) __builtin_trap();
  auto again = issuance::decodeIssuedRecords(*text);
  if (!again || *again != *whole) __builtin_trap();
  return 0;
}
