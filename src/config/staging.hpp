// Staging primitives shared by every profile writer: a new private
// directory filled with new private files, fsync by path, and a publishing
// rename that never replaces.
#pragma once

#include <map>
#include <string>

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
// Opens the path read-only and fsyncs it; files and directories alike.
Status syncProfilePath(const std::string& path);
// renameat2(RENAME_NOREPLACE): the target must not exist.
Status publishExclusive(const std::string& staged, const std::string& target);
// An aligned private IPv4 /23 or /24.
bool managedIPv4Subnet(const Prefix& prefix);

}  // namespace marlevo::config
