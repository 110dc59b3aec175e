#include "server/memory.hpp"

#include <malloc.h>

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

}  // namespace marlevo::server
