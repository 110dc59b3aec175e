#include "issuance/state_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/encoding.hpp"
#include "core/random.hpp"
#include "issuance/errors.hpp"
#include "issuance/state_codec.hpp"
#include "profile/profile.hpp"

namespace marlevo::issuance {

namespace {

class FDSource final : public ByteSource {
 public:
  FDSource(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Result<std::size_t> read(std::span<char> out) override {
    for (;;) {
      ssize_t n = ::read(fd_, out.data(), out.size());
      if (n >= 0) return std::size_t(n);
      if (errno != EINTR) return fail(Error::fromErrno(errno, "read " + path_));
    }
  }

 private:
  int fd_;
  std::string path_;
};

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno(errno, "write " + path));
    }
    data.remove_prefix(std::size_t(n));
  }
  return {};
}

Result<std::pair<UniqueFD, std::string>> createTemporary(const std::string& dir) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto suffix = randomBytes(8);
    if (!suffix) return fail(suffix.error());
    std::string path = joinPath(dir, std::string(kTemporaryPrefix) + hexEncode(*suffix));
    UniqueFD fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd) return std::pair{std::move(fd), std::move(path)};
    if (errno != EEXIST) return fail(Error::fromErrno(errno, "open " + path));
  }
  return fail(Error::fromErrno(EEXIST, "open " + joinPath(dir, std::string(kTemporaryPrefix) + "*")));
}

// Writes, flushes and closes the temporary file.
Status fillTemporary(UniqueFD fd, const std::string& path, const Records& records) {
  // The umask may have narrowed nothing else, but it must not widen either.
  if (::fchmod(fd.get(), 0600) != 0) return fail(Error::fromErrno(errno, "chmod " + path));
  Status written = writeIssuedRecords(records, [&](std::string_view chunk) { return writeAll(fd.get(), chunk, path); });
  if (!written) return written;
  if (::fsync(fd.get()) != 0) return fail(Error::fromErrno(errno, "fsync " + path));
  if (::close(fd.release()) != 0) return fail(Error::fromErrno(errno, "close " + path));
  return {};
}

}  // namespace

std::string issuedStatePath(const std::string& profilePath) {
  return joinPath(dirName(profilePath), kStateFileName);
}

std::string issuerLockPath(const std::string& profilePath) { return joinPath(dirName(profilePath), kLockFileName); }

Result<Records> readIssuedRecords(const std::string& path) {
  // Non-blocking, so that a FIFO is refused instead of waited on.
  UniqueFD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail(Error::fromErrno(errno, "open " + path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::fromErrno(errno, "stat " + path));
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) return fail(profile::errs::notPrivate());
  FDSource src(fd.get(), path);
  return decodeIssuedRecords(src);
}

bool isMissing(const Error& err) { return systemCode(err) == std::errc::no_such_file_or_directory; }

PersistResult persistRecords(const std::string& statePath, const Records& records, const PersistFault& fault) {
  const std::string dir = dirName(statePath);
  auto tmp = createTemporary(dir);
  if (!tmp) return {false, fail(tmp.error())};
  auto& [fd, path] = *tmp;
  Status filled = fillTemporary(std::move(fd), path, records);
  if (filled && fault) filled = fault(PersistStep::beforeRename);
  if (filled && ::rename(path.c_str(), statePath.c_str()) != 0) {
    filled = fail(Error::fromErrno(errno, "rename " + path + " " + statePath));
  }
  if (!filled) {
    ::unlink(path.c_str());
    return {false, filled};
  }
  Status synced = fault ? fault(PersistStep::afterRename) : Status{};
  if (synced) synced = syncPath(dir);
  return {true, synced};
}

void removeStaleTemporaries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() > kTemporaryPrefix.size() && name.starts_with(kTemporaryPrefix)) stale.emplace_back(name);
  }
  ::closedir(d);
  for (const std::string& name : stale) ::unlink(joinPath(dir, name).c_str());
}

Result<IssuerLock> IssuerLock::acquire(const std::string& path) {
  UniqueFD fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return fail(errs::stateLocked());
  int rc;
  do rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(errs::stateLocked());
  return IssuerLock(std::move(fd));
}

bool IssuerLock::startedBefore() const {
  struct stat st {};
  if (!fd_ || ::fstat(fd_.get(), &st) != 0) return true;
  return st.st_size != 0;
}

Status IssuerLock::markStarted() {
  ssize_t n;
  do n = ::pwrite(fd_.get(), "1", 1, 0);
  while (n < 0 && errno == EINTR);
  if (n != 1) return fail(Error::fromErrno(n < 0 ? errno : EIO, "write issuer lock"));
  if (::fsync(fd_.get()) != 0) return fail(Error::fromErrno(errno, "fsync issuer lock"));
  return {};
}

}  // namespace marlevo::issuance
