#include "config/staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/files.hpp"

namespace marlevo::config {

namespace {

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::Errno(errno, "write " + path));
    }
    data.remove_prefix(std::size_t(n));
  }
  return {};
}

}  // namespace

Status stage(const std::string& dir, const FileMap& files) {
  if (dir.empty()) return fail("provide a new private output directory");
  int rc;
  do rc = ::mkdir(dir.c_str(), 0700);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(Error::Errno(errno, "mkdir " + dir));

  std::vector<std::string> created;
  auto undo = [&](Error e) -> Status {
    for (const auto& p : created) ::unlink(p.c_str());
    ::rmdir(dir.c_str());
    return fail(std::move(e));
  };
  for (const auto& [name, data] : files) {
    std::string path = joinPath(dir, name);
    UniqueFD fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) return undo(Error::Errno(errno, "open " + path));
    created.push_back(path);
    if (auto s = writeAll(fd.get(), data, path); !s) return undo(s.error());
    if (::close(fd.release()) != 0) return undo(Error::Errno(errno, "close " + path));
  }
  return {};
}

Status stageProfile(const std::string& dir, const profile::Server& server, FileMap files) {
  std::string text = profile::writeProfile(server);
  if (text.size() > profile::kMaxProfileBytes) return fail("staged config exceeds 1 MiB");
  files["server.json"] = std::move(text);
  return stage(dir, files);
}

Status syncProfilePath(const std::string& path) {
  UniqueFD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(Error::Errno(errno, "open " + path));
  if (::fsync(fd.get()) != 0) return fail(Error::Errno(errno, "sync " + path));
  return {};
}

Status publishExclusive(const std::string& staged, const std::string& target) {
  return renameNoReplace(staged, target);
}

bool managedIPv4Subnet(const Prefix& prefix) {
  if (!prefix.valid() || !prefix.addr().is4() || !prefix.addr().isPrivate()) return false;
  if (prefix.bits() != 23 && prefix.bits() != 24) return false;
  return prefix.masked() == prefix;
}

}  // namespace marlevo::config
