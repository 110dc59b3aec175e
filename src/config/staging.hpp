// Staging primitives shared by every profile writer: a new private
// directory filled with new private files, fsync by path, a hidden sibling
// tree that comes into place by one rename that never replaces, and that
// rename itself.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/netaddr.hpp"
#include "profile/profile.hpp"

namespace marlevo::config {

using FileMap = std::map<std::string, std::string>;

// Creates `dir` (mode 0700; it must not exist) and writes each file in it
// exclusively with mode 0600. On failure removes what it created.
Status stage(const std::string& dir, const FileMap& files);
// Adds the serialised server profile as "server.json", then stages.
Status stageProfile(const std::string& dir, const profile::Server& server, FileMap files);
// Adds the serialised server profile as "server.json" to `files`; nothing
// is added to a profile larger than 1 MiB ("staged config exceeds 1 MiB").
Status addProfile(FileMap& files, const profile::Server& server);
// Writes each file exclusively with mode 0600 into the existing directory
// `dir`; on failure removes the files this call created.
Status writeFiles(const std::string& dir, const FileMap& files);
// Opens the path read-only and fsyncs it; files and directories alike.
Status syncProfilePath(const std::string& path);
// renameat2(RENAME_NOREPLACE): the target must not exist.
Status publishExclusive(const std::string& staged, const std::string& target);
// An aligned private IPv4 /23 or /24.
bool managedIPv4Subnet(const Prefix& prefix);
// `path` joined to the current directory unless it is absolute, cleaned.
std::string absolutePath(const std::string& path);

// A tree built in a hidden directory next to its final place, so that a
// crash leaves either the whole tree there or nothing: made empty (0700) by
// make(), fsynced and renamed onto its target by publish(), and removed with
// everything in it when it goes out of scope unpublished.
class StagingTree {
 public:
  // A new directory named `prefix` and random digits in `parent`.
  static Result<StagingTree> make(const std::string& parent, std::string_view prefix);
  StagingTree(StagingTree&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  StagingTree& operator=(StagingTree&&) = delete;
  ~StagingTree();

  const std::string& path() const { return path_; }
  // Fsyncs every file and directory of the tree (root first, then entries
  // in lexical order, depth first), then renames it onto `target`, which
  // must not exist ("publish TARGET: ..." when the rename fails). The
  // caller fsyncs the target's parent.
  Status publish(const std::string& target);

 private:
  explicit StagingTree(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// For tests: every mkdir, file write, fsync and rename of the staging steps
// first asks the hook (with the step's name and path), and a failure it
// returns stands for the system call's. An empty hook turns it off.
using StagingFault = std::function<Status(std::string_view step, const std::string& path)>;
void setStagingFault(StagingFault hook);

}  // namespace marlevo::config
