#include "dashboard/path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "core/encoding.hpp"
#include "core/random.hpp"

namespace marlevo::dashboard {

namespace errs {
MARLEVO_SENTINEL(pathDirectoryUnsafe, "dashboard.path requires a protected service-owned directory")
MARLEVO_SENTINEL(pathDirectoryChanged, "dashboard.path directory changed while opening")
MARLEVO_SENTINEL(pathFileUnsafe, "dashboard.path requires a service-owned regular file with mode 0600")
MARLEVO_SENTINEL(pathFileChanged, "dashboard.path changed while opening")
MARLEVO_SENTINEL(pathInvalid, "invalid dashboard.path")
MARLEVO_SENTINEL(pathNotCreated, "first startup on a read-only instance requires the issuer to create dashboard.path")
}  // namespace errs

namespace {

constexpr std::size_t kBaseLength = 34;  // "/" + 32 hex + "/"
const std::string kName(kPathFile);

bool privateFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0600 && ownedByService(st);
}

bool missing(const Error& e) { return systemCode(e) == std::errc::no_such_file_or_directory; }

bool cannotWrite(int err) { return err == EROFS || err == EACCES || err == EPERM; }

// Removes the temporary name on every path out.
struct Temporary {
  int dir;
  std::string name;
  ~Temporary() { ::unlinkat(dir, name.c_str(), 0); }
};

Status writeTemporary(int fd, const std::string& name, std::string_view content) {
  UniqueFD file(fd);
  if (::fchmod(file.get(), 0600) != 0) return fail(Error::fromErrno(errno, "chmod " + name));
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(file.get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::fromErrno(errno, "write " + name));
    done += std::size_t(n);
  }
  if (::fsync(file.get()) != 0) return fail(Error::fromErrno(errno, "fsync " + name));
  if (::close(file.release()) != 0) return fail(Error::fromErrno(errno, "close " + name));
  return {};
}

Result<std::string> create(int dir) {
  auto raw = randomBytes(16);
  if (!raw) return fail(raw.error());
  const std::string base = "/" + hexEncode(*raw) + "/";
  auto suffix = randomBytes(8);
  if (!suffix) return fail(suffix.error());
  Temporary temp{dir, ".dashboard-path-" + hexEncode(*suffix)};
  int fd = ::openat(dir, temp.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    int err = errno;
    if (cannotWrite(err)) return waitForDashboardPath(dir);
    return fail(Error::fromErrno(err, "open " + temp.name));
  }
  if (auto s = writeTemporary(fd, temp.name, base + "\n"); !s) return fail(s.error());
  if (::linkat(dir, temp.name.c_str(), dir, kName.c_str(), 0) != 0) {
    int err = errno;
    if (err == EEXIST) return readDashboardPath(dir);  // another server won
    return fail(Error::fromErrno(err, "link " + kName));
  }
  if (::fsync(dir) != 0) return fail(Error::fromErrno(errno, "fsync directory"));
  return base;
}

}  // namespace

bool validBasePath(std::string_view base) {
  if (base.size() != kBaseLength || base.front() != '/' || base.back() != '/') return false;
  for (char c : base.substr(1, kBaseLength - 2)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Result<std::string> readDashboardPath(int dir) {
  struct stat seen {};
  if (::fstatat(dir, kName.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(Error::fromErrno(errno, "stat " + kName));
  }
  if (!privateFile(seen)) return fail(errs::pathFileUnsafe());
  UniqueFD fd(::openat(dir, kName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fail(Error::fromErrno(errno, "open " + kName));
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return fail(Error::fromErrno(errno, "stat " + kName));
  if (opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino || !privateFile(opened)) {
    return fail(errs::pathFileChanged());
  }
  auto content = readAtMost(fd.get(), kBaseLength + 2);
  if (!content) return fail(content.error());
  if (content->size() != kBaseLength + 1 || content->back() != '\n') return fail(errs::pathInvalid());
  content->pop_back();
  if (!validBasePath(*content)) return fail(errs::pathInvalid());
  return std::move(*content);
}

Result<std::string> waitForDashboardPath(int dir) {
  const auto deadline = std::chrono::steady_clock::now() + kPathWait;
  for (;;) {
    auto base = readDashboardPath(dir);
    if (base || !missing(base.error())) return base;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return fail(errs::pathNotCreated());
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kPathPoll, deadline - now));
  }
}

Result<std::string> loadOrCreateDashboardPath(const std::string& profilePath) {
  const std::string dirPath = dirName(profilePath);
  struct stat first {};
  if (::stat(dirPath.c_str(), &first) != 0) return fail(Error::fromErrno(errno, "stat " + dirPath));
  if (!S_ISDIR(first.st_mode) || !ownedByService(first) || (first.st_mode & 022) != 0) {
    return fail(errs::pathDirectoryUnsafe());
  }
  // Every name below is resolved in this descriptor, not through the path.
  UniqueFD dir(::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(Error::fromErrno(errno, "open " + dirPath));
  struct stat opened {};
  if (::fstat(dir.get(), &opened) != 0) return fail(Error::fromErrno(errno, "stat " + dirPath));
  if (opened.st_dev != first.st_dev || opened.st_ino != first.st_ino) return fail(errs::pathDirectoryChanged());
  auto base = readDashboardPath(dir.get());
  if (base || !missing(base.error())) return base;
  return create(dir.get());
}

}  // namespace marlevo::dashboard
