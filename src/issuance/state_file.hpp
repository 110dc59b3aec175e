// The issued state on disk, beside the server profile: the state file,
// replaced whole by rename on every change, and the lock file that keeps a
// second process off it and remembers that the state file must exist.
//
// Replacing: a new private temporary file is written through, flushed, and
// renamed over the state file, then the directory is flushed. A crash at any
// moment leaves the old file or the new one, never a mix; once persist
// reports success the new state survives a power loss too.
#pragma once

#include <functional>
#include <string>

#include "core/error.hpp"
#include "core/files.hpp"
#include "issuance/record.hpp"

namespace marlevo::issuance {

inline constexpr std::string_view kStateFileName = "issued-peers.json";
inline constexpr std::string_view kLockFileName = "issued-peers.lock";
// Temporary files of a replace: this prefix and a random suffix.
inline constexpr std::string_view kTemporaryPrefix = ".issued-peers-";

// The files beside a server profile.
std::string issuedStatePath(const std::string& profilePath);
std::string issuerLockPath(const std::string& profilePath);

// Reads and checks the whole state file. It must be a regular file without
// group or other permissions ("config must be a regular private file (chmod
// 600)"). A missing file is the open error, which isMissing() recognises.
Result<Records> readIssuedRecords(const std::string& path);
bool isMissing(const Error& err);

// Where a test may make persist fail.
enum class PersistStep { beforeRename, afterRename };
using PersistFault = std::function<Status(PersistStep)>;

struct PersistResult {
  // The new file is in place, whether or not its directory entry is durable.
  bool renamed = false;
  Status status;
};
// Writes `records` as the state file at `statePath`. Before the rename any
// failure removes the temporary file and leaves the old state; after it
// only the directory flush can fail.
PersistResult persistRecords(const std::string& statePath, const Records& records, const PersistFault& fault = {});

// Removes temporary files a killed process left in `dir`. Only the holder
// of the lock may call it: nobody else writes there.
void removeStaleTemporaries(const std::string& dir);

// The advisory lock on "issued-peers.lock", held from a successful open
// until close.
class IssuerLock {
 public:
  IssuerLock() = default;
  // Opens or creates the file (mode 0600) and locks it exclusively without
  // waiting; any failure is errs::stateLocked().
  static Result<IssuerLock> acquire(const std::string& path);

  // True when the file holds anything, or cannot be examined: a start
  // succeeded here before, so the state file must exist.
  bool startedBefore() const;
  // Writes "1" at offset 0 and flushes the file.
  Status markStarted();
  void close() { fd_.reset(); }
  bool held() const { return bool(fd_); }

 private:
  explicit IssuerLock(UniqueFD fd) : fd_(std::move(fd)) {}
  UniqueFD fd_;
};

}  // namespace marlevo::issuance
