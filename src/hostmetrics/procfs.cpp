#include "hostmetrics/procfs.hpp"

#include <charconv>
#include <cmath>
#include <vector>

namespace marlevo::hostmetrics {

namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The white-space separated fields of a text.
std::vector<std::string_view> fields(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !space(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

std::optional<std::uint64_t> parseUnsigned(std::string_view s, int base = 10) {
  std::uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view firstLine(std::string_view text) { return text.substr(0, text.find('\n')); }

template <class F>
void eachLine(std::string_view text, F fn) {
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    fn(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

constexpr std::uint64_t kMaxKilobytes = std::uint64_t(1) << 54;

}  // namespace

std::optional<std::uint64_t> parseUptime(std::string_view text) {
  auto f = fields(text);
  if (f.size() != 2) return std::nullopt;
  double seconds = 0;
  auto [end, ec] = std::from_chars(f[0].data(), f[0].data() + f[0].size(), seconds);
  if (ec != std::errc() || end != f[0].data() + f[0].size()) return std::nullopt;
  // NaN fails both tests.
  if (!(seconds >= 0) || !(seconds < 18446744073709551616.0)) return std::nullopt;
  return std::uint64_t(seconds);
}

Memory parseMeminfo(std::string_view text) {
  Memory m;
  eachLine(text, [&](std::string_view line) {
    auto f = fields(line);
    if (f.size() != 3 || f[2] != "kB") return;
    auto* slot = f[0] == "MemTotal:" ? &m.totalBytes : f[0] == "MemAvailable:" ? &m.availableBytes : nullptr;
    if (!slot) return;
    auto kb = parseUnsigned(f[1]);
    if (kb && *kb < kMaxKilobytes) *slot = *kb * 1024;
  });
  return m;
}

std::optional<CPUCounters> parseCPUStat(std::string_view text) {
  auto f = fields(firstLine(text));
  if (f.size() <= 8 || f[0] != "cpu") return std::nullopt;
  CPUCounters c{};
  for (std::size_t i = 0; i < c.size(); ++i) {
    auto v = parseUnsigned(f[i + 1]);
    if (!v) return std::nullopt;
    c[i] = *v;
  }
  return c;
}

std::optional<double> cpuPercent(const CPUCounters& before, const CPUCounters& now) {
  constexpr std::size_t idle = 3, iowait = 4, steal = 7;
  double total = 0, busy = 0;
  for (std::size_t i = 0; i < now.size(); ++i) {
    if (now[i] < before[i]) return std::nullopt;
    double delta = double(now[i] - before[i]);
    total += delta;
    if (i != idle && i != iowait && i != steal) busy += delta;
  }
  if (total == 0) return std::nullopt;
  // The ratio first: busy never exceeds total, so it is at most 1 exactly,
  // where 100 * busy / total could round past 100.
  return 100 * (busy / total);
}

std::optional<BlockCounters> parseBlockStat(std::string_view text) {
  auto f = fields(text);
  if (f.size() < 11) return std::nullopt;
  auto read = parseUnsigned(f[2]), written = parseUnsigned(f[6]), busy = parseUnsigned(f[9]);
  if (!read || !written || !busy) return std::nullopt;
  return BlockCounters{{}, *read, *written, *busy};
}

std::optional<std::string> parsePrimaryInterface(std::string_view text) {
  constexpr std::uint64_t up = 0x1, reject = 0x200;
  std::optional<std::uint64_t> best;
  std::string_view name;
  bool tied = false;
  eachLine(text, [&](std::string_view line) {
    auto f = fields(line);
    if (f.size() <= 7 || f[1] != "00000000" || f[7] != "00000000") return;
    auto flags = parseUnsigned(f[3], 16);
    auto metric = parseUnsigned(f[6]);
    if (!flags || !metric || (*flags & up) == 0 || (*flags & reject) != 0) return;
    if (!best || *metric < *best) {
      best = metric;
      name = f[0];
      tied = false;
    } else if (*metric == *best && f[0] != name) {
      tied = true;
    }
  });
  if (!best || tied) return std::nullopt;
  // The name becomes a directory under /sys/class/net.
  if (name == "lo" || name == "." || name == ".." || name.size() >= 16 || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(name);
}

std::optional<std::uint64_t> parseCounter(std::string_view text) {
  auto f = fields(text);
  if (f.size() != 1) return std::nullopt;
  return parseUnsigned(f[0]);
}

}  // namespace marlevo::hostmetrics
