#include "server/memory.hpp"

#include <malloc.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace marlevo::server {

asio::awaitable<Status> returnFreedMemory(Context ctx) {
  TrimPolicy policy;
  for (;;) {
    Status slept = co_await sleepFor(ctx, kTrimPeriod);
    if (!slept) co_return Status{};
    struct mallinfo2 m = mallinfo2();
    // Free bytes inside the heaps; freed mmapped blocks are gone already.
    if (policy.shouldTrim(m.fordblks)) malloc_trim(0);
  }
}

void restartWithSmallThreadCache(char** argv) {
  constexpr std::string_view kCount = "glibc.malloc.tcache_count";
  const char* current = std::getenv("GLIBC_TUNABLES");
  std::string tunables = current ? current : "";
  if (tunables.find(kCount) != std::string::npos) return;
  // A secure exec ignores the setting (or takes it out): asking again would loop.
  if (::getauxval(AT_SECURE) != 0) return;
  // The program's own path, so that the process keeps its name.
  std::string self(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
  if (n <= 0 || std::size_t(n) >= self.size()) return;
  self.resize(std::size_t(n));
  std::string tuned = (tunables.empty() ? "" : tunables + ":") + std::string(kCount) + "=1";
  if (::setenv("GLIBC_TUNABLES", tuned.c_str(), 1) != 0) return;
  ::execv(self.c_str(), argv);
  if (current) ::setenv("GLIBC_TUNABLES", tunables.c_str(), 1);
  else ::unsetenv("GLIBC_TUNABLES");
}

}  // namespace marlevo::server
