#include "config/staging.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "core/files.hpp"
#include "core/random.hpp"

namespace marlevo::config {

namespace {

StagingFault& faultHook() {
  static StagingFault hook;
  return hook;
}

Status injected(std::string_view step, const std::string& path) {
  const StagingFault& hook = faultHook();
  return hook ? hook(step, path) : Status{};
}

Status mkdirPrivate(const std::string& path) {
  if (auto s = injected("mkdir", path); !s) return s;
  int rc;
  do rc = ::mkdir(path.c_str(), 0700);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(Error::fromErrno(errno, "mkdir " + path));
  return {};
}

// Root first, then each entry in lexical order, depth first.
Status syncTree(const std::string& path) {
  if (auto s = syncProfilePath(path); !s) return s;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(Error::fromErrno(errno, "lstat " + path));
  if (!S_ISDIR(st.st_mode)) return {};
  std::vector<std::string> names;
  DIR* d = ::opendir(path.c_str());
  if (!d) return fail(Error::fromErrno(errno, "open " + path));
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    if (auto s = syncTree(joinPath(path, n)); !s) return s;
  }
  return {};
}

}  // namespace

void setStagingFault(StagingFault hook) { faultHook() = std::move(hook); }

Status writeFiles(const std::string& dir, const FileMap& files) {
  std::vector<std::string> created;
  for (const auto& [name, data] : files) {
    std::string path = joinPath(dir, name);
    Status s = injected("write", path);
    if (s) s = writeNewFile(path, data, 0600);
    if (!s) {
      for (const auto& p : created) ::unlink(p.c_str());
      return s;
    }
    created.push_back(path);
  }
  return {};
}

Status stage(const std::string& dir, const FileMap& files) {
  if (dir.empty()) return fail("provide a new private output directory");
  if (auto s = mkdirPrivate(dir); !s) return s;
  if (auto s = writeFiles(dir, files); !s) {
    ::rmdir(dir.c_str());
    return s;
  }
  return {};
}

Status addProfile(FileMap& files, const profile::Server& server) {
  std::string text = profile::writeProfile(server);
  if (text.size() > profile::kMaxProfileBytes) return fail("staged config exceeds 1 MiB");
  files["server.json"] = std::move(text);
  return {};
}

Status stageProfile(const std::string& dir, const profile::Server& server, FileMap files) {
  if (auto s = addProfile(files, server); !s) return s;
  return stage(dir, files);
}

Status syncProfilePath(const std::string& path) {
  if (auto s = injected("sync", path); !s) return s;
  return syncPath(path);
}

Status publishExclusive(const std::string& staged, const std::string& target) {
  if (auto s = injected("rename", target); !s) return s;
  return renameNoReplace(staged, target);
}

bool managedIPv4Subnet(const Prefix& prefix) {
  if (!prefix.valid() || !prefix.addr().is4() || !prefix.addr().isPrivate()) return false;
  if (prefix.bits() != 23 && prefix.bits() != 24) return false;
  return prefix.masked() == prefix;
}

std::string absolutePath(const std::string& path) {
  if (!path.empty() && path.front() == '/') return cleanPath(path);
  std::error_code ec;
  return joinPath(std::filesystem::current_path(ec).string(), path);
}

Result<StagingTree> StagingTree::make(const std::string& parent, std::string_view prefix) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = joinPath(parent, std::string(prefix) + std::to_string(randomBelow(1'000'000'000'000ull)));
    auto s = mkdirPrivate(path);
    if (s) return StagingTree(std::move(path));
    if (systemCode(s.error()) != std::errc::file_exists) return fail(s.error());
  }
  return fail("mkdir: could not create a staging directory in " + parent);
}

StagingTree::~StagingTree() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

Status StagingTree::publish(const std::string& target) {
  if (auto s = syncTree(path_); !s) return s;
  if (auto s = publishExclusive(path_, target); !s) {
    return fail(Error::wrapping("publish " + target + ": " + s.error().text(), {s.error()}));
  }
  path_.clear();
  return {};
}

}  // namespace marlevo::config
