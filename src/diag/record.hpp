// One diagnostics record: a JSON object on one line, keys in a fixed order,
// every value an identifier, a hex digest, a number or a reason code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/timefmt.hpp"

namespace marlevo::diag {

// Packets and bytes read from the client (rx) and written to it (tx), and
// the downlink packets the router dropped for a full queue.
struct PacketTotals {
  std::uint64_t rxPackets = 0;
  std::uint64_t rxBytes = 0;
  std::uint64_t txPackets = 0;
  std::uint64_t txBytes = 0;
  std::uint64_t txQueueDroppedPackets = 0;
};

struct ServerRecord {
  SystemTime time;
  std::string event;
  std::string stage;
  std::string reason;
  std::string transport;
  std::string session;
  std::string peer;
  std::string trace;
  std::optional<std::int64_t> durationMS;
  std::uint64_t count = 0;
  int mtu = 0;
  int downlinkQueuePackets = 0;
  int peerCount = 0;
  int connectionLimit = 0;
  std::optional<bool> http3;
  std::optional<bool> ech;
  std::optional<PacketTotals> totals;
};

// "v", "component", "time", "event", then each set field in the order of
// ServerRecord ("duration_ms" even when 0, the five totals all or none),
// and a final line feed.
std::string encodeLine(const ServerRecord& r);

}  // namespace marlevo::diag
