#include "config/staging.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/files.hpp"

namespace marlevo::config {

Status stage(const std::string& dir, const FileMap& files) {
  if (dir.empty()) return fail("provide a new private output directory");
  int rc;
  do rc = ::mkdir(dir.c_str(), 0700);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(Error::fromErrno(errno, "mkdir " + dir));

  std::vector<std::string> created;
  auto undo = [&](Error e) -> Status {
    for (const auto& p : created) ::unlink(p.c_str());
    ::rmdir(dir.c_str());
    return fail(std::move(e));
  };
  for (const auto& [name, data] : files) {
    std::string path = joinPath(dir, name);
    if (auto s = writeNewFile(path, data, 0600); !s) return undo(s.error());
    created.push_back(path);
  }
  return {};
}

Status stageProfile(const std::string& dir, const profile::Server& server, FileMap files) {
  std::string text = profile::writeProfile(server);
  if (text.size() > profile::kMaxProfileBytes) return fail("staged config exceeds 1 MiB");
  files["server.json"] = std::move(text);
  return stage(dir, files);
}

Status syncProfilePath(const std::string& path) { return syncPath(path); }

Status publishExclusive(const std::string& staged, const std::string& target) {
  return renameNoReplace(staged, target);
}

bool managedIPv4Subnet(const Prefix& prefix) {
  if (!prefix.valid() || !prefix.addr().is4() || !prefix.addr().isPrivate()) return false;
  if (prefix.bits() != 23 && prefix.bits() != 24) return false;
  return prefix.masked() == prefix;
}

}  // namespace marlevo::config
