#include "core/files.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/random.hpp"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace marlevo {

UniqueFD& UniqueFD::operator=(UniqueFD&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

void UniqueFD::reset(int fd) {
  // close() is not retried on EINTR: on Linux the descriptor is gone anyway.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

namespace {

Result<std::string> readLoop(int fd, std::size_t limit, std::size_t sizeHint, std::string_view context) {
  std::string out;
  out.reserve(std::min(limit, sizeHint));
  char buf[65536];
  while (out.size() < limit) {
    std::size_t want = std::min(sizeof buf, limit - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno(errno, context));
    }
    if (n == 0) break;
    out.append(buf, std::size_t(n));
  }
  return out;
}

Status writeAll(int fd, std::string_view data, std::string_view context) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno(errno, context));
    }
    data.remove_prefix(std::size_t(n));
  }
  return {};
}

// Applies the exact mode, writes, flushes and closes a freshly created file.
Status fillAndClose(UniqueFD fd, const std::string& name, std::string_view data, mode_t mode) {
  if (::fchmod(fd.get(), mode) != 0) return fail(Error::fromErrno(errno, "chmod " + name));
  if (auto s = writeAll(fd.get(), data, "write " + name); !s) return s;
  if (::fsync(fd.get()) != 0) return fail(Error::fromErrno(errno, "fsync " + name));
  if (::close(fd.release()) != 0) return fail(Error::fromErrno(errno, "close " + name));
  return {};
}

// Removes a path on scope exit unless disarmed.
struct RemoveOnFailure {
  std::string path;
  bool armed = true;
  ~RemoveOnFailure() {
    if (armed) ::unlink(path.c_str());
  }
};

}  // namespace

Result<std::string> readAtMost(int fd, std::size_t limit) { return readLoop(fd, limit, 4096, "read"); }

Result<std::string> readFile(const std::string& path) {
  UniqueFD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(Error::fromErrno(errno, "open " + path));
  struct stat st {};
  std::size_t hint = ::fstat(fd.get(), &st) == 0 && st.st_size > 0 ? std::size_t(st.st_size) + 1 : 4096;
  return readLoop(fd.get(), SIZE_MAX, hint, "read " + path);
}

Status writeNewFile(const std::string& path, std::string_view data, mode_t mode) {
  UniqueFD fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return fail(Error::fromErrno(errno, "open " + path));
  // The file is ours alone: a failed write must not leave half of it behind.
  RemoveOnFailure guard{path};
  if (auto s = fillAndClose(std::move(fd), path, data, mode); !s) return s;
  guard.armed = false;
  return {};
}

Status atomicReplace(const std::string& path, std::string_view data, mode_t mode) {
  auto slash = path.rfind('/');
  std::string head = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string tmp;
  UniqueFD fd;
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    auto suffix = randomBytes(8);
    if (!suffix) return fail(suffix.error());
    tmp = head + "." + base + ".tmp-" + hexEncode(*suffix);
    fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) return fail(Error::fromErrno(errno, "open " + tmp));
  }
  if (!fd) return fail(Error::fromErrno(EEXIST, "open " + tmp));
  RemoveOnFailure guard{tmp};
  if (auto s = fillAndClose(std::move(fd), tmp, data, mode); !s) return s;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(Error::fromErrno(errno, "rename " + tmp + " " + path));
  guard.armed = false;
  return syncPath(dirName(path));
}

Status renameNoReplace(const std::string& from, const std::string& to) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 28))
  int rc = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
#else
  int rc = int(::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE));
#endif
  if (rc != 0) return fail(Error::fromErrno(errno, "rename " + from + " " + to));
  return {};
}

Status syncPath(const std::string& path) {
  UniqueFD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(Error::fromErrno(errno, "open " + path));
  if (::fsync(fd.get()) != 0) return fail(Error::fromErrno(errno, "fsync " + path));
  return {};
}

Result<FileID> fileID(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(Error::fromErrno(errno, "fstat"));
  return FileID{st.st_dev, st.st_ino};
}

Result<FileID> fileID(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(Error::fromErrno(errno, "stat " + path));
  return FileID{st.st_dev, st.st_ino};
}

bool ownedByService(const struct stat& st) { return st.st_uid == ::geteuid(); }

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const std::size_t n = path.size();
  std::string out;
  out.reserve(n);
  std::size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Back up to the previous separator.
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string dirName(std::string_view path) {
  auto slash = path.rfind('/');
  return cleanPath(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty() && name.empty()) return "";
  if (dir.empty()) return cleanPath(name);
  if (name.empty()) return cleanPath(dir);
  std::string joined;
  joined.reserve(dir.size() + 1 + name.size());
  joined.append(dir).push_back('/');
  joined.append(name);
  return cleanPath(joined);
}

}  // namespace marlevo
