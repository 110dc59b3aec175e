// The routing data compiled into the program: a read-only tree of files
// under "data/" (manifest.json, domains.txt, ipv4.txt, ipv6.txt and the
// NOTICE that credits their sources).
#pragma once

#include <string_view>

#include "core/error.hpp"

namespace marlevo::rupolicy {

// The bytes of one embedded file, such as "data/ipv4.txt", valid for the
// life of the process. A name that is not in the tree fails like opening a
// missing file: "open data/x: file does not exist".
Result<std::string_view> embeddedFile(std::string_view path);

}  // namespace marlevo::rupolicy
