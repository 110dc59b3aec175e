// The issued-state file's codec: one JSON object from record ID to record,
// written compactly on one line with a final line feed.
//
// The reader streams: it never holds more than one entry, and no entry may
// take more than kMaxEntryBytes of input beyond the end of the one before
// it, so a corrupt or hostile file cannot make it buffer without bound. It
// applies every record rule as it goes and refuses repeated IDs, tokens used
// twice, trailing text and UUID identities claimed by two records. The
// writer refuses what the reader would refuse to read back.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "issuance/record.hpp"

namespace marlevo::issuance {

// An entry (quoted ID, colon, record object) and one separator, written;
// the input one entry may take, read.
inline constexpr std::size_t kMaxEntryBytes = 2048;
// The writer's output buffer.
inline constexpr std::size_t kWriteBufferBytes = 65536;

// Where the reader's bytes come from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Fills up to out.size() bytes; 0 only at the end.
  virtual Result<std::size_t> read(std::span<char> out) = 0;
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view data) : data_(data) {}
  Result<std::size_t> read(std::span<char> out) override;

 private:
  std::string_view data_;
};

// The whole state, or the first rule the input breaks. A read error of the
// source is returned as it is.
Result<Records> decodeIssuedRecords(ByteSource& in);
Result<Records> decodeIssuedRecords(std::string_view data);

// Takes each full output buffer, then the rest.
using ByteSink = std::function<Status(std::string_view)>;
// "{", the entries separated by ",", "}" and "\n". An invalid ID or an
// oversized entry stops it with errs::malformedRecord(); the sink may then
// have seen part of the output.
Status writeIssuedRecords(const Records& records, const ByteSink& sink);
Result<std::string> encodeIssuedRecords(const Records& records);

}  // namespace marlevo::issuance
