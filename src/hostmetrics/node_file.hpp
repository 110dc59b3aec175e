// "live.json": the figures one exit instance publishes for the other
// instance on the same host, one JSON object of at most 2,048 bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/timefmt.hpp"

namespace marlevo::hostmetrics {

inline constexpr std::size_t kNodeFileLimit = 2048;
inline constexpr std::int64_t kNodeFileVersion = 1;

struct NodeFile {
  std::int64_t version = kNodeFileVersion;
  std::string instance;
  std::optional<SystemTime> time;
  std::optional<std::int64_t> active;
  std::optional<double> rxBps;
  std::optional<double> txBps;
};

// Compact JSON: "v", "instance", "time", "active", "rxBps", "txBps".
std::string encodeNodeFile(const NodeFile& f);
// Exactly one JSON object with only the keys above and nothing after it.
// Numbers must fit their fields ("v" and "active" integers); what the
// figures mean is the reader's to judge.
Result<NodeFile> decodeNodeFile(std::string_view text);

}  // namespace marlevo::hostmetrics
