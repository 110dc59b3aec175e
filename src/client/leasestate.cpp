#include "client/leasestate.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

#include "core/files.hpp"

namespace marlevo::client::leasestate {

namespace {

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(std::size_t(n));
  }
  return true;
}

void record(const std::string& dir, const IPAddr& address) {
  if (!address.is4() || !address.isGlobalUnicast()) return;
  std::string temp = joinPath(dir, ".last-lease-XXXXXX");
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return;
  bool ok = writeAll(fd, address.toString() + "\n");
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(temp.c_str(), joinPath(dir, kFileName).c_str()) == 0) (void)syncPath(dir);
  // After a successful rename this finds nothing.
  (void)::unlink(temp.c_str());
}

}  // namespace

LeaseFunc Recorder(std::string dir) {
  return [dir = std::move(dir)](const IPAddr& address) { record(dir, address); };
}

}  // namespace marlevo::client::leasestate
