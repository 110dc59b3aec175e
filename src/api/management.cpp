#include "api/management.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "tls/crypto.hpp"

namespace marlevo::api {

namespace errs {
MARLEVO_SENTINEL(managementFileUnsafe,
                 "management.token needs a service-owned private file (0600) and protected directory")
MARLEVO_SENTINEL(managementFileChanged, "management.token changed while opening")
MARLEVO_SENTINEL(managementTokenInvalid, "invalid management.token")
}  // namespace errs

namespace {

constexpr std::size_t kTokenLength = 64;
constexpr std::string_view kBearer = "Bearer ";

// Clears the bytes of the token on every path out.
struct Wiped {
  std::string bytes;
  ~Wiped() {
    volatile char* p = bytes.data();
    for (std::size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
  }
};

bool privateDirectory(const std::string& dir) {
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ownedByService(st) && (st.st_mode & 022) == 0;
}

}  // namespace

Result<std::optional<ManagementDigest>> loadManagementDigest(const std::string& profilePath) {
  const std::string dir = dirName(profilePath);
  const std::string path = joinPath(dir, kManagementTokenFile);
  struct stat seen {};
  if (::lstat(path.c_str(), &seen) != 0) {
    if (errno == ENOENT) return std::optional<ManagementDigest>{};
    return fail(Error::fromErrno(errno, "stat " + path));
  }
  if (!privateDirectory(dir) || !S_ISREG(seen.st_mode) || (seen.st_mode & 07777) != 0600 || !ownedByService(seen)) {
    return fail(errs::managementFileUnsafe());
  }
  UniqueFD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return fail(Error::fromErrno(errno, "open " + path));
  auto opened = fileID(fd.get());
  if (!opened) return fail(opened.error());
  if (!(*opened == FileID{seen.st_dev, seen.st_ino})) return fail(errs::managementFileChanged());
  auto read = readAtMost(fd.get(), kTokenLength + 2);
  if (!read) return fail(read.error());
  Wiped token{std::move(*read)};
  if (!token.bytes.empty() && token.bytes.back() == '\n') token.bytes.pop_back();
  if (token.bytes.size() != kTokenLength || token.bytes.find_first_of("\r\n") != std::string::npos ||
      !base64URLDecode(token.bytes)) {
    return fail(errs::managementTokenInvalid());
  }
  return std::optional<ManagementDigest>(tls::sha256(token.bytes));
}

bool validManagementBearer(std::string_view header, const ManagementDigest& digest) {
  if (header.size() <= kBearer.size() || !header.starts_with(kBearer)) return false;
  std::string_view token = header.substr(kBearer.size());
  if (token.size() != kTokenLength) return false;
  ManagementDigest presented = tls::sha256(token);
  return tls::constantTimeEqual(presented, digest);
}

std::optional<std::string> managementRequestToken(std::string_view body) {
  auto value = json::parse(body);
  if (!value || !value->is_object()) return std::nullopt;
  const auto& object = value->as_object();
  if (object.size() != 1) return std::nullopt;
  auto it = object.find("token");
  if (it == object.end() || !it->value().is_string() || it->value().as_string().empty()) return std::nullopt;
  return std::string(it->value().as_string());
}

}  // namespace marlevo::api
