// The kernel's accounting files as the host sampler reads them: pure
// parsers over the text of one file each, so that fixtures and the fuzzer
// can drive them. A file that does not have the expected shape gives none.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace marlevo::hostmetrics {

// "/proc/uptime": exactly two fields; the first, a decimal number from 0 to
// below 2^64, truncated to whole seconds.
std::optional<std::uint64_t> parseUptime(std::string_view text);

struct Memory {
  std::optional<std::uint64_t> totalBytes;
  std::optional<std::uint64_t> availableBytes;
};
// "/proc/meminfo": "MemTotal:" and "MemAvailable:" lines of three fields
// with the unit "kB" and a value below 2^54.
Memory parseMeminfo(std::string_view text);

// user, nice, system, idle, iowait, irq, softirq, steal.
using CPUCounters = std::array<std::uint64_t, 8>;
// The first line of "/proc/stat": "cpu" and more than eight fields.
std::optional<CPUCounters> parseCPUStat(std::string_view text);
// The busy share of all CPUs between two readings, 0..100; none when a
// counter went down or no time passed.
std::optional<double> cpuPercent(const CPUCounters& before, const CPUCounters& now);

struct BlockCounters {
  std::string device;  // "major:minor"
  std::uint64_t readSectors = 0;
  std::uint64_t writtenSectors = 0;
  std::uint64_t busyMillis = 0;
};
// A block device's "stat" under /sys: at least 11 fields; read sectors,
// written sectors and busy milliseconds are fields 2, 6 and 9. The device
// name is left to the caller.
std::optional<BlockCounters> parseBlockStat(std::string_view text);

// "/proc/net/route": the interface of the up, non-reject default route with
// the lowest metric. None when another default route with that metric names
// a different interface, or when the name is not a plain interface name.
std::optional<std::string> parsePrimaryInterface(std::string_view text);

// A sysfs attribute holding one unsigned decimal number, white space around
// it allowed.
std::optional<std::uint64_t> parseCounter(std::string_view text);

}  // namespace marlevo::hostmetrics
