// The management credential: the operator's bearer token for
// "/v1/admin/peers" and the dashboard, read once at start from the private
// file "management.token" beside the issuer's profile. Only its SHA-256 is
// kept; the token itself is never logged, shown or stored elsewhere.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace marlevo::api {

using ManagementDigest = std::array<std::uint8_t, 32>;

inline constexpr std::string_view kManagementTokenFile = "management.token";

namespace errs {
// "management.token needs a service-owned private file (0600) and protected directory"
const Error& managementFileUnsafe();
// "management.token changed while opening"
const Error& managementFileChanged();
// "invalid management.token"
const Error& managementTokenInvalid();
}  // namespace errs

// The digest of the token in "management.token" in the directory of
// `profilePath`; none when the file does not exist (the management API is
// off). The file must be a regular file of mode 0600 owned by this user, in
// a directory owned by this user and not writable by others, and hold
// exactly 64 characters of unpadded URL-safe Base64 (one final "\n" allowed).
Result<std::optional<ManagementDigest>> loadManagementDigest(const std::string& profilePath);

// "Bearer " and 64 bytes whose SHA-256 is `digest`, compared in constant
// time over all 32 bytes.
bool validManagementBearer(std::string_view header, const ManagementDigest& digest);

// The token of a management request: exactly one JSON object with exactly
// one member, "token", a non-empty string, and nothing after it but white
// space.
std::optional<std::string> managementRequestToken(std::string_view body);

}  // namespace marlevo::api
