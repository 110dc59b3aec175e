// New deployments on disk: `init` writes one server and one client profile
// into a new directory; `provision` writes a server and two clients with
// their bundles into a hidden sibling and publishes it with one rename.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.hpp"
#include "core/json.hpp"
#include "profile/profile.hpp"

namespace marlevo::config {

Status InitTransport(const std::string& dir, const std::string& host, std::int64_t port, const std::string& publicName,
                     const std::string& dialAddress, const std::string& transport);

Status Provision(const std::string& dir, const std::string& ip, const std::string& host, std::int64_t port,
                 const std::string& subnet);

// The self-contained client record: format "marlevo-client-v1", the client
// profile and the trusted certificate's PEM text.
inline constexpr std::string_view kBundleFormat = "marlevo-client-v1";
json::Value clientBundle(const profile::Client& client, const std::string& trustPEM);
// The bundle file: clientBundle indented, with a final line feed.
std::string writeClientBundle(const profile::Client& client, const std::string& trustPEM);

}  // namespace marlevo::config
