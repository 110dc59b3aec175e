// "dashboard.path": the dashboard's random base path, "/" + 32 lower-case
// hex digits + "/", kept beside the issuer's profile so that it survives
// restarts. The first server to start on a directory creates it; one that
// races it, or one whose directory it cannot write, takes the winner's.
//
// The file is published by a hard link from an exclusively created
// temporary name, so it appears whole or not at all and never replaces one
// that exists.
#pragma once

#include <chrono>
#include <string>

#include "core/error.hpp"
#include "core/files.hpp"

namespace marlevo::dashboard {

inline constexpr std::string_view kPathFile = "dashboard.path";
// How long a server that cannot create the file waits for another one to.
inline constexpr std::chrono::seconds kPathWait{3};
inline constexpr std::chrono::milliseconds kPathPoll{50};

namespace errs {
// "dashboard.path requires a protected service-owned directory"
const Error& pathDirectoryUnsafe();
// "dashboard.path directory changed while opening"
const Error& pathDirectoryChanged();
// "dashboard.path requires a service-owned regular file with mode 0600"
const Error& pathFileUnsafe();
// "dashboard.path changed while opening"
const Error& pathFileChanged();
// "invalid dashboard.path"
const Error& pathInvalid();
// "first startup on a read-only instance requires the issuer to create dashboard.path"
const Error& pathNotCreated();
}  // namespace errs

// The base path of the dashboard of the profile at `profilePath` (the
// issuer's profile): read from dashboard.path in its directory, or created
// there. The directory must belong to this user and not be writable by
// group or others.
Result<std::string> loadOrCreateDashboardPath(const std::string& profilePath);

// The base path in dashboard.path inside the open directory `dir`: a
// regular file of mode 0600 owned by this user, not a link, holding exactly
// the path and a line feed. A missing file fails with the system's "No such
// file or directory".
Result<std::string> readDashboardPath(int dir);

// Reads dashboard.path every kPathPoll until it exists or kPathWait has
// passed (then errs::pathNotCreated()).
Result<std::string> waitForDashboardPath(int dir);

// "/" + 32 lower-case hex digits + "/".
bool validBasePath(std::string_view base);

}  // namespace marlevo::dashboard
