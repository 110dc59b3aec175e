// File-system primitives for private files: bounded reads, exclusive
// creation, atomic replacement, rename without replacing, and identity.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace marlevo {

// An owned file descriptor, closed on destruction.
class UniqueFD {
 public:
  UniqueFD() = default;
  explicit UniqueFD(int fd) : fd_(fd) {}
  UniqueFD(UniqueFD&& o) noexcept : fd_(o.release()) {}
  UniqueFD& operator=(UniqueFD&& o) noexcept;
  UniqueFD(const UniqueFD&) = delete;
  UniqueFD& operator=(const UniqueFD&) = delete;
  ~UniqueFD() { reset(); }
  int get() const { return fd_; }
  int release() { int fd = fd_; fd_ = -1; return fd; }
  void reset(int fd = -1);
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Device and inode: the identity of a file.
struct FileID {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const FileID&, const FileID&) = default;
};

// Reads at most `limit` bytes from an open descriptor; returns what it read
// (so a caller can tell "more than limit-1" by the size).
Result<std::string> readAtMost(int fd, std::size_t limit);
// Reads a whole file; errors are system errors with the path as context
// ("open PATH: No such file or directory").
Result<std::string> readFile(const std::string& path);

// Creates `path` exclusively (O_EXCL) with `mode`, writes `data`, fsyncs.
// The mode is applied exactly (the umask does not narrow it); a file that
// could not be written whole is removed again.
Status writeNewFile(const std::string& path, std::string_view data, mode_t mode);
// Writes a temporary sibling, fsyncs it, renames it over `path` and fsyncs
// the directory. The temporary is removed on every failure. The new file has
// exactly `mode`, whatever the old one had.
Status atomicReplace(const std::string& path, std::string_view data, mode_t mode);
// renameat2(RENAME_NOREPLACE): fails with EEXIST when `to` exists.
Status renameNoReplace(const std::string& from, const std::string& to);
// fsync of a directory (or file) by path.
Status syncPath(const std::string& path);
// The identity of an open descriptor or a path (following links).
Result<FileID> fileID(int fd);
Result<FileID> fileID(const std::string& path);

// True when the file belongs to the process's effective user: the test of
// every private file and directory the exit relies on.
bool ownedByService(const struct stat& st);

// Directory part of a path, as path.Dir would give it ("." for none).
std::string dirName(std::string_view path);
// Joins and cleans like path.Join: "a/b" + "../c" = "a/c".
std::string joinPath(std::string_view dir, std::string_view name);
// Lexical clean like path.Clean.
std::string cleanPath(std::string_view path);

}  // namespace marlevo
