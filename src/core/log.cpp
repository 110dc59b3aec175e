#include "core/log.hpp"

#include <atomic>
#include <ctime>
#include <mutex>
#include <string>

namespace marlevo::log {

namespace {
std::atomic<Sink> g_sink{stderr};
std::mutex g_mu;
}  // namespace

Sink setOutput(Sink sink) { return g_sink.exchange(sink); }
Sink output() { return g_sink.load(); }

void print(std::string_view message) {
  Sink sink = g_sink.load();
  if (!sink) return;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(stamp, n);
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(g_mu);
  std::fwrite(line.data(), 1, line.size(), sink);
  std::fflush(sink);
}

}  // namespace marlevo::log
